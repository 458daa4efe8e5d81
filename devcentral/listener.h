// The one TLS WebSocket listener: accepts sockets on the control and relay paths, sets each
// socket's frame and message limits, and caps the connections one address may hold. It runs TLS
// itself and upgrades the encrypted sockets, so that the relay can see how much is still queued
// for the network under a WebSocket.
#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <memory>

class QSslSocket;
class QWebSocket;

namespace krv::devcentral {

class Listener : public QObject {
    Q_OBJECT
public:
    explicit Listener(int maxConnectionsPerAddress, QObject* parent = nullptr);
    ~Listener() override;

    bool listen(QHostAddress const& address, quint16 port, QString const& certificateFile, QString const& keyFile,
                QString& error);
    quint16 port() const;

Q_SIGNALS:
    // The receiver takes ownership of the socket; `transport` stays Qt's and may go first.
    void controlSocket(QWebSocket* socket);
    void relaySocket(QWebSocket* socket, QSslSocket* transport);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace krv::devcentral
