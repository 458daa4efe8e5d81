// Which addresses the direct path may use: the host's own listening address, and the host
// candidate a viewer is willing to connect to.
#pragma once

#include <QHostAddress>
#include <QList>
#include <QNetworkAddressEntry>

namespace krv::direct {

// Ports a viewer connects to; the low ports are never a carrier's.
inline constexpr int kMinCandidatePort = 1024;
inline constexpr int kMaxCandidatePort = 65535;

// An IPv4 address in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
[[nodiscard]] bool privateIpv4(QHostAddress const& address);

// The host's listening address for its control connection's local address: the IPv4 value of
// that address (also when written as an IPv4-mapped IPv6 address) when it is private, else null.
QHostAddress hostListenAddress(QHostAddress const& local);

// The viewer's rule for a forwarded host candidate: some interface entry carries the viewer's
// own control-connection address with a prefix of at least 1, and the candidate is an IPv4
// address of that subnet other than the viewer's own.
[[nodiscard]] bool candidateQualifies(QHostAddress const& local, QList<QNetworkAddressEntry> const& entries,
                        QHostAddress const& candidate);

// A candidate port within kMinCandidatePort..kMaxCandidatePort.
[[nodiscard]] bool candidatePortOk(qint64 port);

// The address entries of every network interface of the machine.
QList<QNetworkAddressEntry> machineAddressEntries();

} // namespace krv::direct
