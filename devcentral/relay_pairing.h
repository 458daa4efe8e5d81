// The relay endpoint: one challenge per socket, binding a socket to a session role with the
// nonce its owner returns on control, and once both roles are bound, forwarding every binary
// message unchanged to the other socket. A closed socket closes its partner.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QSslSocket;
class QWebSocket;

namespace krv::devcentral {

class RelayPairing : public QObject {
    Q_OBJECT
public:
    explicit RelayPairing(QObject* parent = nullptr);
    ~RelayPairing() override;

    // Takes a freshly accepted relay socket and sends its challenge; `transport` is the TLS
    // socket under it, where the bytes not yet on the network wait (null when unknown).
    void adopt(QWebSocket* socket, QSslSocket* transport);

    enum class BindResult { Bound, Paired, Refused };
    // Binds the socket whose challenge carried `nonce` (issued on a still-open, unbound socket,
    // recent, never used before) to a role of the session; sends "relay_bound", and
    // "relay_ready" on both sockets once the second role is bound.
    BindResult bind(QString const& nonce, QString const& sessionId, QString const& role, int rights);
    bool roleBound(QString const& sessionId, QString const& role) const;
    // A nonce presented in a refused bind is spent all the same.
    void spend(QString const& nonce);

    // Closes the session's relay sockets (the session ended).
    void dropSession(QString const& sessionId);

Q_SIGNALS:
    // A bound socket of this session closed or misbehaved; the session is over.
    void sessionBroken(QString const& sessionId);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace krv::devcentral
