// A scripted local-protocol client for tests: one WebSocket to the relay that records every text
// message (parsed) and binary message it receives, and whether the relay closed it.
#pragma once

#include "tests/support/woken_wait.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QTest>
#include <QUrl>
#include <QWebSocket>

#include <memory>

namespace krv::test {

class RelayTestClient {
public:
    static constexpr int kWaitMs = 10000;

    explicit RelayTestClient(QString const& origin = QString())
        : socket_(std::make_unique<QWebSocket>(origin, QWebSocketProtocol::VersionLatest))
    {
        QObject::connect(socket_.get(), &QWebSocket::textMessageReceived, socket_.get(),
                         [this](QString const& text) { texts_.append(QJsonDocument::fromJson(text.toUtf8()).object()); });
        QObject::connect(socket_.get(), &QWebSocket::binaryMessageReceived, socket_.get(),
                         [this](QByteArray const& frame) { frames_.append(frame); });
        QObject::connect(socket_.get(), &QWebSocket::disconnected, socket_.get(), [this] { closed_ = true; });
        socket_->setMaxAllowedIncomingFrameSize(0x80000);
        socket_->setMaxAllowedIncomingMessageSize(0x80000);
    }

    // Opens the connection and waits until it is up.
    bool open(quint16 port)
    {
        socket_->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(port)));
        return waitFor([this] { return socket_->state() == QAbstractSocket::ConnectedState || closed_; }) &&
               socket_->state() == QAbstractSocket::ConnectedState;
    }

    void send(QJsonObject const& object)
    {
        socket_->sendTextMessage(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
    }
    void sendText(QString const& text) { socket_->sendTextMessage(text); }
    void sendFrame(QByteArray const& frame) { socket_->sendBinaryMessage(frame); }

    // Waits for the next text message not yet taken and returns it (empty on a timeout or once
    // the relay has closed the connection).
    QJsonObject next()
    {
        if (!waitFor([this] { return taken_ < texts_.size() || closed_; }) || taken_ >= texts_.size())
            return {};
        return texts_.at(taken_++);
    }
    QString nextType() { return next().value(QStringLiteral("type")).toString(); }
    // True when no further text arrives within `ms` (used only where silence is the answer).
    bool quietFor(int ms)
    {
        QTest::qWait(ms);
        return taken_ == texts_.size();
    }
    bool waitClosed() { return waitFor([this] { return closed_; }); }
    bool isClosed() const { return closed_; }

    // Registers with `token` and returns the assigned ID (empty when refused).
    QString registerWith(QString const& token)
    {
        send({{QStringLiteral("type"), QStringLiteral("register")}, {QStringLiteral("token"), token}});
        QJsonObject const answer = next();
        return answer.value(QStringLiteral("type")).toString() == QLatin1String("registered")
                   ? answer.value(QStringLiteral("id")).toString()
                   : QString();
    }

    QList<QByteArray> const& frames() const { return frames_; }
    QWebSocket& socket() { return *socket_; }
    void close() { socket_->close(); }

private:
    // Runs the event loop until `done` holds or kWaitMs have passed; it wakes at every message
    // and state change of the socket rather than polling.
    template <typename Done>
    bool waitFor(Done done)
    {
        return waitWoken(socket_.get(), kWaitMs, done, &QWebSocket::textMessageReceived,
                         &QWebSocket::binaryMessageReceived, &QWebSocket::stateChanged, &QWebSocket::disconnected);
    }

    std::unique_ptr<QWebSocket> socket_;
    QList<QJsonObject> texts_;
    QList<QByteArray> frames_;
    qsizetype taken_ = 0;
    bool closed_ = false;
};

// A device token made of one repeated hex digit and an index, distinct per index.
inline QString testToken(int index)
{
    return QStringLiteral("%1").arg(index, 64, 16, QLatin1Char('a'));
}

} // namespace krv::test
