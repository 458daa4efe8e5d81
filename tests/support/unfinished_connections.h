// Connections that never finish, as peers that try to lock a server out play them: from each of
// several loopback addresses a number of connections that stop after TCP (sending nothing) or
// after TLS (never asking for the upgrade), each opened again as soon as the server ends it.
#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

#include <memory>

namespace krv::test {

// The loopback addresses 127.0.0.first up to 127.0.0.(first + count - 1).
QList<QHostAddress> loopbackAddresses(int first, int count);

class UnfinishedConnections {
public:
    enum class Stage { Tcp, Tls };

    // Opens `perAddress` connections from each of `sources` to 127.0.0.1 at `port`; with
    // Stage::Tls they finish TLS trusting `caFile`, then stay silent.
    UnfinishedConnections(quint16 port, Stage stage, QString const& caFile, QList<QHostAddress> const& sources,
                          int perAddress);
    ~UnfinishedConnections();
    UnfinishedConnections(UnfinishedConnections const&) = delete;
    UnfinishedConnections& operator=(UnfinishedConnections const&) = delete;

    // How many are at their stage now (connected, or through TLS), and how many times one ended.
    int held() const;
    int ended() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace krv::test
