// The local development relay: a plain WebSocket server on 127.0.0.1 that registers local-mode
// windows under device IDs kept per port, pairs a viewer with a sharer and forwards the sharer's
// JPEG frames to the viewer.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QJsonObject;
class QWebSocket;

namespace krv {

// The port the relay listens on when none is given.
constexpr quint16 kDefaultRelayPort = 18765;

// Reads the relay's port argument: an unsigned decimal number below 65536; anything else is 0.
quint16 parseRelayPort(QString const& text);

class Relay : public QObject {
public:
    // Opens the device-ID store kept for `storePort` (each port has a store of its own); nothing
    // listens yet. The program passes the port it is going to listen on.
    explicit Relay(quint16 storePort);
    ~Relay() override;
    Relay(Relay const&) = delete;
    Relay& operator=(Relay const&) = delete;

    // Starts the clock and the once-a-second sweep and listens on 127.0.0.1 at `listenPort` (0: a
    // port the system chooses, see listeningPort).
    bool start(quint16 listenPort);
    // The port actually listened on (the chosen one when started with 0), 0 when not listening.
    quint16 listeningPort() const;

    // Dispatches one text message of an admitted connection.
    void receive(QWebSocket* socket, QString const& text);
    // Sends `object` as compact JSON to an admitted connection; does nothing otherwise.
    void send(QWebSocket* socket, QJsonObject const& object);
    // Ends the pairing of `socket`: "ended" to a partner that still points back, then to it.
    void end(QWebSocket* socket);

    // Test seams: a replacement for the monotonic clock (milliseconds; set before start, it also
    // leaves the sweep to sweepForTesting), one sweep at once, a connection admitted without a
    // server (the relay takes ownership), and a check of the tables' invariants (IDs held by
    // live connections, mutual partner links).
    void setClockForTesting(std::function<qint64()> now);
    void sweepForTesting();
    void admitForTesting(QWebSocket* socket);
    bool invariantsHoldForTesting() const;

private:
    void admit(QWebSocket* socket);
    void runSweep();

    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace krv
