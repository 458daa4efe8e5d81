// A TCP forwarder for tests that puts one side of a connection farther from the other: every
// connection it accepts is joined to a new one to the target, what the client sends goes on at
// once, and what the target sends back is held for a set time before it is passed on, in order,
// as a longer road to a server would. The delay may change at any time; bytes already held keep
// their time, and nothing overtakes what was held before it.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>

class QTcpSocket;

namespace krv::test {

class DelayProxy : public QObject {
public:
    DelayProxy();
    ~DelayProxy() override;

    // Listens on `address` at a port of the system's choice.
    bool listen(QHostAddress const& address);
    quint16 port() const { return server_.serverPort(); }
    // Where accepted connections go; the port is asked for at each connection, so the target may
    // start after the proxy.
    void setTarget(QHostAddress address, std::function<quint16()> port);
    // How long the target's bytes that arrive from now on are held.
    void setDelay(int milliseconds) { delayMs_ = milliseconds; }
    int delay() const { return delayMs_; }
    // Connections accepted so far.
    int connections() const { return accepted_; }

private:
    struct Link;

    void accept();
    void release();
    void drop(Link* link);

    QTcpServer server_;
    QTimer releaseTimer_;
    QHostAddress targetAddress_;
    std::function<quint16()> targetPort_;
    int delayMs_ = 0;
    int accepted_ = 0;
    QList<std::shared_ptr<Link>> links_;
};

} // namespace krv::test
