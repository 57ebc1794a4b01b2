// The discovery section: whether the mDNS announcement is up, the LAN addresses terminals can
// use, and a QR code of the connection description for when automatic discovery fails. The QR
// card never names an address clients cannot reach (a wildcard bind is replaced by a LAN
// address of this machine; without one the card says so and shows no code).
#pragma once

#include "server/core/config/server_config.h"
#include "server/ui/section.h"
#include "server/ui/section_feeds.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QVBoxLayout;

namespace kelmor::ui {

class SectionCard;

// One address of a network interface, as the section lists them.
struct LanAddress {
    std::string interfaceName;
    std::string address;  // IPv4 dotted or IPv6 text, without brackets
    bool ipv6 = false;
};

// One network interface as the system lists it.
struct InterfaceAddresses {
    std::string name;
    bool loopback = false;
    std::vector<std::string> addresses;
};

// The interfaces of this machine; throws when the system cannot list them.
std::vector<InterfaceAddresses> systemInterfaces();
// The addresses clients may use, in the order of the interfaces and their addresses: loopback
// and link-local ones (and loopback interfaces) left out, IPv4 and IPv6 alike.
std::vector<LanAddress> usableLanAddresses(const std::vector<InterfaceAddresses>& interfaces);

// "http://" + address (an IPv6 one in brackets) + ":" + port.
QString lanUrl(const std::string& address, bool ipv6, int port);
// The address clients reach this server at: the bind address when it names one, else the first
// IPv4 of `addresses`, else the first IPv6; none when there is no usable address.
std::optional<LanAddress> clientHost(const std::string& bindHost,
                                     const std::vector<LanAddress>& addresses);
// The connection description of the QR card: {"url","apiBase","deviceId"[,"branchId"]}.
std::string connectionPayload(const LanAddress& host, int port, const ServerConfig& config);

// The addresses a till on the LAN can use for a server bound to `boundHost`: that host when it
// names one, else one URL per LAN address of this machine (IPv4 first). Never the wildcard.
std::vector<QString> reachableUrls(const std::string& boundHost, int port,
                                   const std::vector<LanAddress>& addresses);

struct DiscoverySources {
    std::function<const ServerLocalizations&()> texts;
    Watch<Face<ServerConfig>> config;
    // The port the LAN server is bound to while it runs; none while it is stopped.
    Watch<std::optional<int>> lanPort;
    // Whether the mDNS broadcaster holds a registration.
    Watch<Face<bool>> mdns;
    // Why it holds none (the platform's words), read when the registration's state is told;
    // empty or none: no reason known.
    std::function<std::string()> mdnsFailure;
    // Lists the interfaces; throws when the system cannot list them. None: the system's.
    std::function<std::vector<InterfaceAddresses>()> interfaces;
};

class DiscoverySection : public Section {
    Q_OBJECT
public:
    explicit DiscoverySection(DiscoverySources sources, QWidget* parent = nullptr);
    void retext(const ServerLocalizations& texts) override;
    // The QR card's payload while it shows one, else empty.
    QString payload() const { return payload_; }
    // The drawn QR code while shown, else none.
    QWidget* qrCode() const;

private:
    void collect();
    void drawMdns(const ServerLocalizations& texts);
    void drawLan(const ServerLocalizations& texts);
    void drawQr(const ServerLocalizations& texts);
    void redraw();
    const ServerLocalizations& texts() const;

    DiscoverySources sources_;
    SectionCard* lanCard_;
    SectionCard* qrCard_;
    QWidget* copyButton_;
    QVBoxLayout* mdnsBody_;
    QVBoxLayout* lanBody_;
    QVBoxLayout* qrBody_;
    Face<ServerConfig> config_;
    std::optional<int> port_;
    Face<bool> mdns_;
    bool collected_ = false;
    std::vector<LanAddress> addresses_;
    std::string listError_;
    QString payload_;
};

// A QR code of a text (error correction L), black square modules on white with a margin.
class QrCodeView : public QWidget {
    Q_OBJECT
public:
    explicit QrCodeView(const QString& text, int side = 180, QWidget* parent = nullptr);
    bool isValid() const { return size_ > 0; }
    QSize sizeHint() const override { return {side_, side_}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<unsigned char> modules_;  // 1 = dark, row by row
    int size_ = 0;                        // modules per side
    int side_;
};

}  // namespace kelmor::ui
