// bcrypt hashes made on the spot for tests, at the lowest cost unless a test needs slow ones.
#pragma once

#include <crypt.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace kelmor::test {

inline std::string bcryptHash(const std::string& phrase, int cost = 4,
                              const char* scheme = "$2b$") {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn(scheme, static_cast<unsigned long>(cost), nullptr, 0, setting,
                          sizeof setting))
        throw std::runtime_error("crypt_gensalt_rn failed");
    auto scratch = std::make_unique<crypt_data>();
    const char* out =
        crypt_rn(phrase.c_str(), setting, scratch.get(), static_cast<int>(sizeof(crypt_data)));
    if (!out) throw std::runtime_error("crypt_rn failed");
    return out;
}

}  // namespace kelmor::test
