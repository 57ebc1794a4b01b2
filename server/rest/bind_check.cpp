/*
 * Vets a bind address with the cheapest questions first: port range, reserved ports, whether the
 * host is an address of this machine, and last a real listen on it. The first failure throws, so a
 * normal return means that each question that applied was passed.
 */
#include "server/rest/bind_check.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QTcpServer>

#include <algorithm>
#include <stdexcept>

namespace kelmor {

namespace {

bool isThisMachine(const QHostAddress& address) {
    if (address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6 ||
        address.isLoopback())
        return true;
    const QList<QHostAddress> own = QNetworkInterface::allAddresses();
    return std::any_of(own.begin(), own.end(), [&](const QHostAddress& a) {
        return a.isEqual(address, QHostAddress::TolerantConversion);
    });
}

}  // namespace

void checkBindAddress(const std::string& host, int port, const BindCheckRules& rules) {
    if (port < 1 || port > 65535)
        throw std::invalid_argument("Port 1..65535 oralig'ida bo'lishi kerak");
    if (std::find(rules.reservedPorts.begin(), rules.reservedPorts.end(), port) !=
        rules.reservedPorts.end())
        throw std::invalid_argument("Port " + std::to_string(port) +
                                    " serverning o'z xizmati uchun band (boshqaruv yoki "
                                    "discovery porti)");
    QHostAddress address;
    if (!address.setAddress(QString::fromStdString(host)) || !isThisMachine(address))
        throw std::invalid_argument("Host shu kompyuterning IP manzili bo'lishi kerak: 0.0.0.0, "
                                    ":: yoki tarmoq kartasining manzili");
    // Comes after the address check, so a wrong host is refused even when the port stays the same.
    if (port == rules.currentPort) return;
    // A brief listen asks the system itself; the port is given up again on return.
    QTcpServer probe;
    if (!probe.listen(address, static_cast<quint16>(port)))
        throw std::invalid_argument(
            host + ":" + std::to_string(port) +
            " band yoki ochib bo'lmaydi: " + probe.errorString().toStdString());
    probe.close();
}

}  // namespace kelmor
