// The one TLS WebSocket listener: accepts TCP connections, runs TLS on them and upgrades them to
// WebSockets on the control and relay paths, with each socket's frame and message limits and a
// bound on what waits for a client that does not read. Every connection counts against its
// address from the moment it is accepted, and until it has finished TLS and the upgrade, which
// must begin with its first bytes soon and end within one deadline, it holds one of few
// unfinished places (ConnectionAdmission). Running TLS itself also lets the relay see how much
// is still queued under a WebSocket. Qt's WebSocket server reads each client through a gate
// that ends the connection at the first frame the client left unmasked and holds no more of it
// than one whole frame.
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
    void controlSocket(QWebSocket* socket, QSslSocket* transport);
    void relaySocket(QWebSocket* socket, QSslSocket* transport);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace krv::devcentral
