#include "central/direct_transport_rules.h"

#include <QNetworkInterface>

namespace krv::direct {

bool privateIpv4(QHostAddress const& address)
{
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    static QPair<QHostAddress, int> const ranges[] = {
        QHostAddress::parseSubnet(QStringLiteral("10.0.0.0/8")),
        QHostAddress::parseSubnet(QStringLiteral("172.16.0.0/12")),
        QHostAddress::parseSubnet(QStringLiteral("192.168.0.0/16")),
    };
    for (auto const& range : ranges) {
        if (address.isInSubnet(range))
            return true;
    }
    return false;
}

QHostAddress hostListenAddress(QHostAddress const& local)
{
    bool isIpv4 = false;
    quint32 const value = local.toIPv4Address(&isIpv4);
    if (!isIpv4)
        return QHostAddress();
    QHostAddress const address(value);
    return privateIpv4(address) ? address : QHostAddress();
}

bool candidateQualifies(QHostAddress const& local, QList<QNetworkAddressEntry> const& entries,
                        QHostAddress const& candidate)
{
    if (local.isNull() || candidate.protocol() != QAbstractSocket::IPv4Protocol || candidate.isEqual(local))
        return false;
    for (QNetworkAddressEntry const& entry : entries) {
        if (entry.ip().isEqual(local) && entry.prefixLength() >= 1 &&
            candidate.isInSubnet(entry.ip(), entry.prefixLength()))
            return true;
    }
    return false;
}

bool candidatePortOk(qint64 port)
{
    return port >= kMinCandidatePort && port <= kMaxCandidatePort;
}

QList<QNetworkAddressEntry> machineAddressEntries()
{
    QList<QNetworkAddressEntry> entries;
    for (QNetworkInterface const& interface : QNetworkInterface::allInterfaces())
        entries += interface.addressEntries();
    return entries;
}

} // namespace krv::direct
