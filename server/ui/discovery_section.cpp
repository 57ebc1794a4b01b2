/*
 * Tells terminals how to find the LAN server: the mDNS state, one URL per usable address, and a QR
 * code carrying a JSON connection payload. Interface addresses are gathered once by collect and
 * filtered by usableLanAddresses, while the configuration, bound port and mDNS state arrive
 * through watches. Each arrival is stored and the cards that depend on it are redrawn. The QR card
 * needs the configuration, the port and the gathered addresses together, so drawQr checks for all
 * three and can be called in any order of arrival.
 */
#include "server/ui/discovery_section.h"

#include "server/l10n/server_localizations.h"
#include "ui_kit/dialogs.h"
#include "ui_kit/icons.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QLabel>
#include <QNetworkInterface>
#include <QPainter>
#include <QProgressBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include <nlohmann/json.hpp>
#include <qrencode.h>

namespace kelmor::ui {

namespace {

constexpr const char* kDiscoveryServiceType = "_kelmor-pos._tcp";
constexpr const char* kDiscoveryApiBase = "/api/v1/pos";

QVBoxLayout* discoveryCardBody(QWidget*& body) {
    body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    return layout;
}

// These spellings mean listening on all interfaces, which is nothing a client could connect to, so
// callers substitute a real interface address.
bool isWildcardHost(const std::string& host) {
    return host.empty() || host == "0.0.0.0" || host == "::" || host == "*";
}

QFont discoveryMono(const QFont& base, double scale = 1.0) {
    QFont mono(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPointSizeF(base.pointSizeF() * scale);
    return mono;
}

}  // namespace

// Loopback interfaces are kept but flagged; the filtering is left to usableLanAddresses, which can
// thus run on a supplied list as well.
std::vector<InterfaceAddresses> systemInterfaces() {
    std::vector<InterfaceAddresses> out;
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        InterfaceAddresses entry{
            iface.name().toStdString(), iface.flags().testFlag(QNetworkInterface::IsLoopBack), {}};
        for (const QNetworkAddressEntry& address : iface.addressEntries()) {
            QHostAddress ip = address.ip();
            // Qt appends the interface name to a scoped IPv6 address after a percent sign;
            // clearing the scope leaves the bare address.
            ip.setScopeId(QString());
            entry.addresses.push_back(ip.toString().toStdString());
        }
        out.push_back(std::move(entry));
    }
    return out;
}

// Keeps the input order, which later decides the address clientHost picks. Dropped are loopback
// interfaces and, on the others, text that does not parse and loopback, link-local and unspecified
// addresses.
std::vector<LanAddress> usableLanAddresses(const std::vector<InterfaceAddresses>& interfaces) {
    std::vector<LanAddress> out;
    for (const InterfaceAddresses& iface : interfaces) {
        if (iface.loopback) continue;
        for (const std::string& text : iface.addresses) {
            QHostAddress ip(QString::fromStdString(text));
            if (ip.isNull() || ip.isLoopback() || ip.isLinkLocal() ||
                ip == QHostAddress(QHostAddress::AnyIPv4) ||
                ip == QHostAddress(QHostAddress::AnyIPv6))
                continue;
            const bool v6 = ip.protocol() == QAbstractSocket::IPv6Protocol;
            ip.setScopeId(QString());
            out.push_back({iface.name, ip.toString().toStdString(), v6});
        }
    }
    return out;
}

// An IPv6 host goes into square brackets, because its own colons would otherwise run into the one
// before the port.
QString lanUrl(const std::string& address, bool ipv6, int port) {
    const QString host = QString::fromStdString(address);
    return QStringLiteral("http://%1:%2").arg(ipv6 ? "[" + host + "]" : host).arg(port);
}

// A specific bind host is returned as it is, with an empty interface name; a host name does not
// parse as an address and so counts as not IPv6. For a wildcard the first IPv4 address wins, then
// the first IPv6 one, and with neither there is no result.
std::optional<LanAddress> clientHost(const std::string& bindHost,
                                     const std::vector<LanAddress>& addresses) {
    if (!isWildcardHost(bindHost)) {
        QHostAddress parsed(QString::fromStdString(bindHost));
        return LanAddress{{}, bindHost, parsed.protocol() == QAbstractSocket::IPv6Protocol};
    }
    for (const LanAddress& a : addresses)
        if (!a.ipv6) return a;
    for (const LanAddress& a : addresses)
        if (a.ipv6) return a;
    return std::nullopt;
}

// The ordered JSON type keeps the keys in the order they are added, where the default one would
// sort them. An absent or empty branch id leaves its key out, and dump without arguments writes
// one compact line, which keeps the QR code small.
std::string connectionPayload(const LanAddress& host, int port, const ServerConfig& config) {
    nlohmann::ordered_json payload;
    payload["url"] = lanUrl(host.address, host.ipv6, port).toStdString();
    payload["apiBase"] = kDiscoveryApiBase;
    payload["deviceId"] = config.deviceId;
    if (config.branchId && !config.branchId->empty()) payload["branchId"] = *config.branchId;
    return payload.dump();
}

// For a wildcard, two passes put the IPv4 addresses before the IPv6 ones, so the first URL uses
// the address clientHost would choose: an IPv6 A followed by IPv4 B and C comes out as B, C, A.
// The list is empty when no usable address exists.
std::vector<QString> reachableUrls(const std::string& boundHost, int port,
                                   const std::vector<LanAddress>& addresses) {
    std::vector<QString> urls;
    if (!isWildcardHost(boundHost)) {
        const QHostAddress parsed(QString::fromStdString(boundHost));
        urls.push_back(lanUrl(boundHost, parsed.protocol() == QAbstractSocket::IPv6Protocol, port));
        return urls;
    }
    for (const bool v6 : {false, true})
        for (const LanAddress& a : addresses)
            if (a.ipv6 == v6) urls.push_back(lanUrl(a.address, a.ipv6, port));
    return urls;
}

// Bodies, cards and the copy button are created before the watches are set up, since the callbacks
// draw into them straight away.
DiscoverySection::DiscoverySection(DiscoverySources sources, QWidget* parent)
    : Section(parent), sources_(std::move(sources)) {
    setObjectName("DiscoverySection");
    QVBoxLayout* column = scrollingColumn(this);
    QWidget* body = nullptr;
    mdnsBody_ = discoveryCardBody(body);
    column->addWidget(new SectionCard(QStringLiteral("mDNS Discovery"),
                                      materialIcon("wifi_tethering", palette::primary()), body));
    lanBody_ = discoveryCardBody(body);
    lanCard_ = new SectionCard(QString(), materialIcon("lan", palette::primary()), body);
    column->addWidget(lanCard_);
    qrBody_ = discoveryCardBody(body);
    auto* copy = new QToolButton;
    copy->setObjectName("copyPayload");
    copy->setIcon(materialIcon("content_copy", palette::primary()));
    copy->setAutoRaise(true);
    copyButton_ = copy;
    qrCard_ = new SectionCard(QString(), materialIcon("qr_code_2", palette::primary()), body, copy);
    column->addWidget(qrCard_);
    column->addStretch(1);
    connect(copy, &QToolButton::clicked, this, [this] {
        // Reads payload_ at the time of the click, so it copies what the latest drawQr produced;
        // with no code drawn the payload is empty and the clipboard is left alone.
        if (payload_.isEmpty()) return;
        QGuiApplication::clipboard()->setText(payload_);
        showNotice(window(), uiText(texts(), "watch.qr.copied"));
    });

    // The configuration feeds both the mDNS and QR cards, so it redraws everything, while the port
    // concerns only the addresses and the code.
    if (sources_.config)
        sources_.config(this, [this](const Face<ServerConfig>& face) {
            config_ = face;
            redraw();
        });
    if (sources_.lanPort)
        sources_.lanPort(this, [this](const std::optional<int>& port) {
            port_ = port;
            drawLan(texts());
            drawQr(texts());
        });
    if (sources_.mdns)
        sources_.mdns(this, [this](const Face<bool>& face) {
            mdns_ = face;
            drawMdns(texts());
        });
    retext(texts());
    // Listed once per opening, after the first paint, so the bar shows meanwhile.
    QTimer::singleShot(0, this, [this] { collect(); });
}

const ServerLocalizations& DiscoverySection::texts() const {
    static const ServerLocalizationsUz kFallback;
    return sources_.texts ? sources_.texts() : kFallback;
}

// Looked up by name instead of held in a member, because drawQr makes a new view on each redraw;
// null when there is none.
QWidget* DiscoverySection::qrCode() const {
    return findChild<QrCodeView*>("qrCode");
}

// A failure of any kind ends with no addresses and an error text for drawLan. collected_ is set
// either way, otherwise the progress bar would stay for good.
void DiscoverySection::collect() {
    try {
        addresses_ =
            usableLanAddresses(sources_.interfaces ? sources_.interfaces() : systemInterfaces());
    } catch (const std::exception& e) {
        addresses_.clear();
        listError_ = e.what();
    } catch (...) {
        addresses_.clear();
        listError_ = "unknown error";
    }
    collected_ = true;
    drawLan(texts());
    drawQr(texts());
}

void DiscoverySection::retext(const ServerLocalizations& texts) {
    lanCard_->setTitle(uiText(texts, "watch.lan.title"));
    qrCard_->setTitle(uiText(texts, "watch.qr.title"));
    copyButton_->setToolTip(uiText(texts, "watch.qr.copy"));
    drawMdns(texts);
    drawLan(texts);
    drawQr(texts);
}

void DiscoverySection::redraw() {
    retext(texts());
}

// The card stays empty until the configuration has loaded. The badge starts in the attention
// colour, which the loading case keeps and the others replace.
void DiscoverySection::drawMdns(const ServerLocalizations& texts) {
    clearLayout(mdnsBody_);
    if (!config_.isData()) return;
    auto* badge = new StatusBadge(QString(), palette::attention());
    badge->setObjectName("mdnsBadge");
    if (mdns_.isLoading()) {
        badge->setText(QStringLiteral("Init..."));
    } else if (mdns_.isError()) {
        badge->setText(uiText(texts, "watch.mdns.error") + shownError(texts, mdns_.error));
        badge->setColour(palette::error());
    } else if (mdns_.value) {
        badge->setText(
            fill(uiText(texts, "watch.mdns.active"), "type", QString(kDiscoveryServiceType)));
        badge->setColour(palette::running());
    } else {
        // The reason is asked for at draw time and only when mDNS is off; an empty one means it is
        // simply disabled.
        const std::string reason = sources_.mdnsFailure ? sources_.mdnsFailure() : std::string();
        badge->setText(reason.empty() ? uiText(texts, "watch.mdns.disabled")
                                      : fill(uiText(texts, "watch.mdns.off"), "reason",
                                             shownError(texts, reason)));
        badge->setColour(palette::inactive());
        // The badge may be cut short; the whole reason stays readable under it.
        badge->setToolTip(badge->text());
    }
    mdnsBody_->addWidget(badge, 0, Qt::AlignLeft);
    mdnsBody_->addWidget(
        new KvRow(QStringLiteral("Service type"), QString(kDiscoveryServiceType), true));
}

// The order of the checks matters: the bar shows until the addresses are gathered, nothing shows
// without a port because each URL needs it, and a listing error takes the place of the rows.
void DiscoverySection::drawLan(const ServerLocalizations& texts) {
    clearLayout(lanBody_);
    if (!collected_) {
        auto* bar = new QProgressBar;
        bar->setObjectName("lanCollecting");
        bar->setRange(0, 0);
        bar->setTextVisible(false);
        bar->setMaximumHeight(6);
        lanBody_->addWidget(bar);
        return;
    }
    if (!port_) return;
    if (!listError_.empty()) {
        auto* row =
            new KvRow(uiText(texts, "watch.errorLabel"), shownError(texts, listError_), true);
        row->setObjectName("lanRow");
        lanBody_->addWidget(row);
        return;
    }
    for (const LanAddress& a : addresses_) {
        auto* row = new KvRow(QString::fromStdString(a.interfaceName),
                              lanUrl(a.address, a.ipv6, *port_), true);
        row->setObjectName("lanRow");
        lanBody_->addWidget(row);
    }
}

void DiscoverySection::drawQr(const ServerLocalizations& texts) {
    clearLayout(qrBody_);
    // Cleared before the early returns below, so a payload from an earlier draw cannot be copied
    // once its code is gone.
    payload_.clear();
    const bool shown = config_.isData() && port_.has_value();
    qrCard_->setVisible(shown);
    // Past this line port_ holds a value and the configuration is loaded, which the payload call
    // further down relies on.
    if (!shown || !collected_) return;
    const std::optional<LanAddress> host = clientHost(config_.value.host, addresses_);
    // Reached when the server listens on all interfaces but none has a usable address. There is
    // nothing to encode, so a notice replaces the code and the copy button is disabled.
    if (!host) {
        copyButton_->setEnabled(false);
        auto* none = new QLabel(uiText(texts, "watch.lan.none"));
        none->setObjectName("qrNoAddress");
        none->setWordWrap(true);
        none->setStyleSheet(QStringLiteral("color: %1;").arg(palette::attention().name()));
        qrBody_->addWidget(none);
        return;
    }
    copyButton_->setEnabled(true);
    payload_ = QString::fromStdString(connectionPayload(*host, *port_, config_.value));
    auto* row = new QHBoxLayout;
    row->setSpacing(20);
    auto* code = new QrCodeView(payload_);
    code->setObjectName("qrCode");
    row->addWidget(code, 0, Qt::AlignTop);
    auto* side = new QVBoxLayout;
    side->setSpacing(10);
    QLabel* hint = italicLabel(uiText(texts, "watch.qr.hint"));
    hint->setWordWrap(true);
    side->addWidget(hint);
    auto* text = new QLabel(payload_);
    text->setObjectName("qrPayload");
    text->setWordWrap(true);
    // By default QLabel guesses the format, and ids in the payload that look like markup would
    // then be rendered instead of shown.
    text->setTextFormat(Qt::PlainText);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setFont(discoveryMono(text->font(), 0.85));
    text->setStyleSheet(QStringLiteral("background: #F1F3F5; border-radius: 6px; padding: 8px;"));
    side->addWidget(text);
    side->addStretch(1);
    row->addLayout(side, 1);
    qrBody_->addLayout(row);
}

// Encodes once and keeps one flag per module, row by row, so painting needs no encoder. If
// encoding fails, the constructor returns early and no modules are stored.
QrCodeView::QrCodeView(const QString& text, int side, QWidget* parent)
    : QWidget(parent), side_(side) {
    setFixedSize(side, side);
    setAccessibleName(QStringLiteral("qr code"));
    const QByteArray bytes = text.toUtf8();
    // Version 0 lets the library pick the smallest symbol that fits, and level L, the lowest error
    // correction, keeps the modules few and large.
    QRcode* code = QRcode_encodeString8bit(bytes.constData(), 0, QR_ECLEVEL_L);
    if (!code) return;
    size_ = code->width;
    modules_.resize(static_cast<std::size_t>(size_) * size_);
    for (int i = 0; i < size_ * size_; ++i)
        modules_[i] = code->data[i] & 1;
    QRcode_free(code);
}

void QrCodeView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    if (size_ <= 0) return;
    constexpr int kMargin = 10;
    // Whole pixels per module keep every module the same size, which scanners rely on.
    const int module = std::max(1, (std::min(width(), height()) - 2 * kMargin) / size_);
    const int drawn = module * size_;
    const int left = (width() - drawn) / 2;
    const int top = (height() - drawn) / 2;
    for (int y = 0; y < size_; ++y)
        for (int x = 0; x < size_; ++x)
            if (modules_[static_cast<std::size_t>(y) * size_ + x])
                painter.fillRect(left + x * module, top + y * module, module, module, Qt::black);
}

}  // namespace kelmor::ui
