/*
 * Forwards TCP connections to a target and holds back the target's answers for a set time, while
 * the client's bytes go on without delay. accept() pairs each client with a new target socket in a
 * Link, the socket handlers fill it, release() sends what is due and sets one shared timer for the
 * next piece, and drop() ends the pair. The handlers use plain pointers to the Link, so it has to
 * stay in links_ until drop() has disconnected them.
 */
#include "tests/support/delay_proxy.h"

#include <QElapsedTimer>
#include <QTcpSocket>

#include <algorithm>
#include <limits>

namespace krv::test {

struct DelayProxy::Link {
    QTcpSocket* client = nullptr;
    QTcpSocket* target = nullptr;
    // The client's bytes sent before the target connection was up.
    QByteArray early;
    // The target's bytes with the time at which each piece may go on.
    std::deque<std::pair<qint64, QByteArray>> held;
    // Set when the target closes or cannot be reached. The client is closed once held is empty, so
    // answers still waiting are sent first.
    bool targetGone = false;
};

namespace {

// One monotonic clock for every proxy of the process.
qint64 nowMs()
{
    static QElapsedTimer const clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return clock.elapsed();
}

void lowDelay(QTcpSocket* socket)
{
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

} // namespace

DelayProxy::DelayProxy()
{
    releaseTimer_.setSingleShot(true);
    connect(&releaseTimer_, &QTimer::timeout, this, [this] { release(); });
    connect(&server_, &QTcpServer::newConnection, this, [this] { accept(); });
}

DelayProxy::~DelayProxy()
{
    // drop() takes the entry out of links_, which is what ends the loop. It also cuts the signal
    // connections before the members they use are destroyed.
    while (!links_.isEmpty())
        drop(links_.first().get());
}

bool DelayProxy::listen(QHostAddress const& address)
{
    // Port 0 lets the system choose a free port.
    return server_.listen(address, 0);
}

void DelayProxy::setTarget(QHostAddress address, std::function<quint16()> port)
{
    targetAddress_ = std::move(address);
    targetPort_ = std::move(port);
}

void DelayProxy::accept()
{
    // One newConnection signal can stand for several waiting clients, so the queue is emptied.
    while (QTcpSocket* client = server_.nextPendingConnection()) {
        ++accepted_;
        auto link = std::make_shared<Link>();
        Link* raw = link.get();
        links_.append(link);
        raw->client = client;
        raw->target = new QTcpSocket(this);
        lowDelay(client);
        connect(raw->target, &QTcpSocket::connected, this, [raw] {
            lowDelay(raw->target);
            raw->target->write(std::exchange(raw->early, QByteArray()));
        });
        connect(client, &QTcpSocket::readyRead, this, [raw] {
            QByteArray const bytes = raw->client->readAll();
            if (raw->target->state() == QAbstractSocket::ConnectedState)
                raw->target->write(bytes);
            else
                raw->early += bytes;
        });
        connect(raw->target, &QTcpSocket::readyRead, this, [this, raw] {
            raw->held.emplace_back(nowMs() + delayMs_, raw->target->readAll());
            release();
        });
        // The target's end goes on after what it sent before it; the client's end at once.
        auto targetGone = [this, raw] {
            raw->targetGone = true;
            release();
        };
        connect(raw->target, &QTcpSocket::disconnected, this, targetGone);
        connect(raw->target, &QTcpSocket::errorOccurred, this, targetGone);
        connect(client, &QTcpSocket::disconnected, this, [this, raw] { drop(raw); });
        // The port is asked for anew for each client, so a target that restarts on another port is
        // still found.
        raw->target->connectToHost(targetAddress_, targetPort_ ? targetPort_() : 0);
    }
}

void DelayProxy::release()
{
    qint64 const now = nowMs();
    qint64 next = std::numeric_limits<qint64>::max();
    // Links are collected first because drop() changes links_, which must not happen during the
    // loop over it.
    QList<Link*> finished;
    for (auto const& link : std::as_const(links_)) {
        auto& held = link->held;
        // In order: a piece held longer blocks the ones behind it even when they are due.
        while (!held.empty() && held.front().first <= now) {
            link->client->write(held.front().second);
            held.pop_front();
        }
        if (!held.empty())
            next = std::min(next, held.front().first);
        else if (link->targetGone)
            finished.append(link.get());
    }
    for (Link* link : finished) {
        // This may report the disconnect at once and so run drop() through the handler. The call
        // below then finds no entry and returns, having merely compared the pointer.
        link->client->disconnectFromHost();
        drop(link);
    }
    // The timer is set for the earliest piece of all links: with now at 1000 and fronts due at
    // 1040 and 1100, it fires after 40 ms.
    if (next != std::numeric_limits<qint64>::max())
        releaseTimer_.start(int(std::max<qint64>(0, next - now)));
}

void DelayProxy::drop(Link* link)
{
    auto const it =
        std::find_if(links_.begin(), links_.end(), [link](auto const& entry) { return entry.get() == link; });
    if (it == links_.end())
        return;
    // Keeps the Link alive after the erase, since its sockets are still needed below.
    std::shared_ptr<Link> const kept = *it;
    links_.erase(it);
    for (QTcpSocket* socket : {link->client, link->target}) {
        socket->disconnect(this);
        if (socket == link->target)
            socket->abort();
        socket->deleteLater();
    }
}

} // namespace krv::test
