#include "server/features/employees/pin_check.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <crypt.h>

#include <memory>

namespace kelmor {

namespace {

constexpr std::size_t kFiscalPinLength = 6;

enum class HashCheck { match, noMatch, unreadable };

HashCheck bcryptCheck(const std::string& phrase, const std::string& hash) {
    // crypt_rn reads C strings: a PIN with a NUL inside would be checked as its first part.
    if (phrase.find('\0') != std::string::npos) return HashCheck::noMatch;
    if (hash.rfind("$2a$", 0) != 0 && hash.rfind("$2b$", 0) != 0 && hash.rfind("$2y$", 0) != 0)
        return HashCheck::unreadable;
    auto scratch = std::make_unique<crypt_data>();  // large; one per check keeps this re-entrant
    const char* out =
        crypt_rn(phrase.c_str(), hash.c_str(), scratch.get(), static_cast<int>(sizeof(crypt_data)));
    // A failed crypt_rn answers null (or, in some builds, a text starting with '*').
    if (out == nullptr || out[0] == '*') return HashCheck::unreadable;
    return constantTimeEquals(out, hash) ? HashCheck::match : HashCheck::noMatch;
}

}  // namespace

std::string padFiscalPin(std::string_view pin) {
    std::string out(pin);
    if (out.size() < kFiscalPinLength) out.append(kFiscalPinLength - out.size(), '0');
    return out;
}

std::string computePinLookup(std::string_view prefix, std::string_view pin) {
    QCryptographicHash sha(QCryptographicHash::Sha256);
    sha.addData(QByteArrayView(prefix.data(), static_cast<qsizetype>(prefix.size())));
    sha.addData(QByteArrayView(pin.data(), static_cast<qsizetype>(pin.size())));
    return sha.result().toBase64().toStdString();
}

PinCheck checkPin(std::string_view pin, const std::string& hash) {
    const std::string phrase(pin);
    const HashCheck plain = bcryptCheck(phrase, hash);
    if (plain == HashCheck::unreadable) return PinCheck::undecided;
    if (plain == HashCheck::match) return PinCheck::match;
    const std::string padded = padFiscalPin(phrase);
    if (padded == phrase) return PinCheck::noMatch;
    return bcryptCheck(padded, hash) == HashCheck::match ? PinCheck::match : PinCheck::noMatch;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // Every byte of the longer text is read, so the time tells only the lengths.
    const std::size_t n = std::max(a.size(), b.size());
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

}  // namespace kelmor
