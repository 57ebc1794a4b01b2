// The header logo of receipts, bills and kitchen tickets: the picture at the "logoUrl" of the
// branch's POS settings, downloaded, turned into a logo raster, kept in the preferences so that
// it prints from the first job after a restart, and published as a state. A changed URL keeps the
// old logo printing until the new one is ready.
#pragma once

#include "core/utils/json_fwd.h"
#include "printing/src/logo/logo_download.h"
#include "printing/src/logo/logo_raster.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace kelmor {

class Preferences;

struct ReceiptLogo {
    std::optional<std::string> url;  // the URL the raster was made from
    std::optional<LogoRaster> bits;  // none: receipts print without a header logo
    bool ready = false;              // what the header logo is has been settled

    bool operator==(const ReceiptLogo&) const = default;
};

// The trimmed "logoUrl" of POS settings when it is a text that is not blank; none otherwise.
std::optional<std::string> logoUrlFromSettings(const std::optional<OrderedJson>& settings);

class ReceiptLogoNotifier : public QObject {
    Q_OBJECT

public:
    // The branch's cached POS settings, none when nothing is cached. May throw: the failure is
    // logged and the logo stays as it is.
    using SettingsReader = std::function<QCoro::Task<std::optional<OrderedJson>>()>;

    static constexpr const char* kUrlKey = "kelmor.server.cache.logo.url";
    static constexpr const char* kBitsKey = "kelmor.server.cache.logo.bits";

    ReceiptLogoNotifier(std::shared_ptr<Preferences> preferences, SettingsReader readSettings,
                        LogoDownloadLimits limits = {}, QObject* parent = nullptr);

    const ReceiptLogo& state() const { return state_; }

    // At start: the stored logo first, then a refresh; ready afterwards when either gave an
    // answer. Never throws.
    QCoro::Task<void> bootstrap();

    // Follows the settings' "logoUrl": none clears the logo, the URL of the logo held changes
    // nothing, any other is downloaded (once, however many refreshes ask for it meanwhile) and,
    // when it gives a picture, stored and published. A download whose URL the settings no longer
    // name by the time it ends is dropped. True when the logo is settled for the current
    // settings; false when the settings could not be read. Never throws: every failure is logged
    // and the previous logo stays.
    QCoro::Task<bool> refresh();

signals:
    void changed();

private:
    void setState(ReceiptLogo next);
    QCoro::Task<void> persist(std::string url, LogoRaster raster);
    QCoro::Task<void> clearPersisted();
    // The rest of refresh once `url` is the one to show; false when this object went away.
    QCoro::Task<bool> fetch(std::string url);

    std::shared_ptr<Preferences> preferences_;
    SettingsReader readSettings_;
    LogoDownloadLimits limits_;
    ReceiptLogo state_;
    std::set<std::string> inFlight_;
    std::optional<std::string> wantedUrl_;  // what the last settings read named
};

}  // namespace kelmor
