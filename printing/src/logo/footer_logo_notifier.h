// The footer logo of receipts: a picture file the operator picks on this machine, turned into a
// logo raster, kept in the preferences and published as a state.
#pragma once

#include "printing/src/logo/logo_raster.h"

#include <QObject>

#include <memory>
#include <optional>
#include <string>

namespace kelmor {

class Preferences;

struct FooterLogo {
    std::optional<std::string> name;  // the picked file's name
    std::optional<LogoRaster> bits;
    bool loaded = false;  // the stored value has been read

    bool operator==(const FooterLogo&) const = default;
};

class FooterLogoNotifier : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kBitsKey = "kelmor.server.receipt.footerLogo.bits";
    static constexpr const char* kNameKey = "kelmor.server.receipt.footerLogo.name";
    // Larger picture files are refused before decoding: a footer logo is a few kilobytes, and a
    // huge file would only tie up memory and the decoder.
    static constexpr qsizetype kMaxFileBytes = 10 * 1024 * 1024;

    explicit FooterLogoNotifier(std::shared_ptr<Preferences> preferences,
                                QObject* parent = nullptr);

    const FooterLogo& state() const { return state_; }

    // Reads the stored logo; loaded afterwards unless the preferences could not be read or the
    // stored raster is damaged (logged). Never throws.
    QCoro::Task<void> init();
    // Makes, stores and publishes the logo of a picture file; an empty name removes the stored
    // name. False, with the state unchanged, when the bytes are more than kMaxFileBytes, no
    // picture, a picture too large to decode, or cannot be stored.
    QCoro::Task<bool> setFromBytes(QByteArray bytes, std::string name);
    // Removes the stored logo; the state has no logo afterwards, even when removing failed.
    QCoro::Task<void> clear();

signals:
    void changed();

private:
    void setState(FooterLogo next);

    std::shared_ptr<Preferences> preferences_;
    FooterLogo state_;
};

}  // namespace kelmor
