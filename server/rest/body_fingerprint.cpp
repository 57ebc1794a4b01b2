#include "server/rest/body_fingerprint.h"

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <stdexcept>

namespace kelmor {

std::string sha256Hex(std::string_view bytes) {
    // Every keyed write's body is hashed; libcrypto uses the processor's SHA instructions,
    // several times faster than Qt's portable code on a kilobyte of order. The algorithm is
    // looked up once: a lookup per call would cost more than the hash.
    static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (!kSha256 ||
        EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, kSha256, nullptr) != 1 ||
        size != 32) {
        throw std::runtime_error("SHA-256 is not available from libcrypto");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex(std::size_t{size} * 2, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    return hex;
}

}  // namespace kelmor
