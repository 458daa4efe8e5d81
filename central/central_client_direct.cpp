// The direct path of the central client: preparing a session's direct carrier, announcing the
// host's candidate through the server, reporting whether the carrier got secured, and moving
// the session onto the carrier or back to the relay as the server's route choice says.
#include "central/central_client.h"

#include "central/client_support.h"
#include "central/direct_link_watch.h"
#include "central/direct_transport_rules.h"
#include "central/session_json.h"

#include <QTimer>

namespace krv {

using session::integerOf;
using session::textOf;

namespace {

// The carrier's own set-up time, from preparation to the secured state; the route time-out
// bounds the wait for the commit after it.
constexpr int kCarrierSetupMs = 3000;
// The server names the route within this time after the direct start, or the client fails.
constexpr int kRouteTimeoutMs = 9000;
// A side that committed first may find its peer's connection full until the peer learns the
// route too; the link watch must not take that wait for a dead peer.
static_assert(kRouteTimeoutMs < kLinkUnackedMs, "a carrier held back until the route is settled outlives the wait");

QString const kNoRoute = QStringLiteral("Сервер не согласовал маршрут.");
QString const kDirectLost = QStringLiteral("Прямое соединение прервано.");
QString const kBadDirectRecord = QStringLiteral("Прямой канал: неверный пакет.");

} // namespace

bool CentralClient::prepareDirect(QByteArray const& transportKey, int rights)
{
    dropDirectTransport();
    directTransport = new DirectTransport(this);
    bool const prepared = directTransport->prepare(!hosting, transportKey, agreedChannel(rights), kCarrierSetupMs);
    // Set after prepare: its own report of prepared or failed reaches nobody; startDirect reads
    // the state instead.
    directTransport->onTransition = [this](DirectTransport::State state) { directTransition(state); };
    directTransport->onChunk = [this](QByteArray const& payload, int flags) { directChunk(payload, flags); };
    directTransport->onWritable = [this] { drainDesktop(); };
    return prepared;
}

void CentralClient::startDirect()
{
    directNegotiating = true;
    routeTimer.start(kRouteTimeoutMs);
    if (!directTransport || directTransport->state() != DirectTransport::State::prepared) {
        directResult(false);
        return;
    }
    if (!hosting)
        return; // the viewer waits for the host's candidate
    QHostAddress const address = direct::hostListenAddress(controlSocket.localAddress());
    if (address.isNull() || !directTransport->listen(address, 0)) {
        directResult(false);
        return;
    }
    directMessage(QStringLiteral("session_direct_candidate"),
                  {{QStringLiteral("address"), address.toString()},
                   {QStringLiteral("port"), int(directTransport->serverPort())}});
}

void CentralClient::directMessage(QString const& type, QJsonObject body)
{
    if (!directNegotiating || !sessionAvailable() || sessionId.isEmpty() || agreedRights == 0)
        return;
    body.insert(QStringLiteral("type"), type);
    body.insert(QStringLiteral("request_id"), newRequestId());
    body.insert(QStringLiteral("session_id"), sessionId);
    sendDirect(std::move(body));
}

void CentralClient::directResult(bool ready)
{
    directMessage(QStringLiteral("session_direct_result"), {{QStringLiteral("ready"), ready}});
}

void CentralClient::dropDirectTransport()
{
    DirectTransport* carrier = std::exchange(directTransport, nullptr);
    if (!carrier)
        return;
    // Emptied first so that the carrier's closed report reaches nobody.
    carrier->onTransition = nullptr;
    carrier->onChunk = nullptr;
    carrier->onWritable = nullptr;
    carrier->close();
    carrier->deleteLater();
}

void CentralClient::resetDirect()
{
    directNegotiating = false;
    sessionDirectTcpV1 = false;
    directActive = false;
    routeTimer.stop();
    dropDirectTransport();
}

// The gates every server message of the direct path passes: the session negotiates its route,
// the message names it and, being unsolicited, carries no request id.
bool CentralClient::directMessageFits(QJsonObject const& message) const
{
    return sessionDirectTcpV1 && directNegotiating && !sessionId.isEmpty() &&
           textOf(message, "session_id") == sessionId && agreedRights != 0 &&
           !message.contains(QLatin1String("request_id"));
}

void CentralClient::receiveDirectCandidate(QJsonObject const& message)
{
    if (!directMessageFits(message) || hosting || !directTransport)
        return;
    QHostAddress const address(textOf(message, "address"));
    int const port = integerOf(message, "port", 0);
    bool const qualifies =
        direct::candidateQualifies(controlSocket.localAddress(), direct::machineAddressEntries(), address);
    // A refused candidate leaves the carrier prepared; its own time-out fails it later.
    if (!qualifies || !direct::candidatePortOk(port) || !directTransport->connectPeer(address, quint16(port)))
        directResult(false);
}

void CentralClient::receiveDirectChoice(QJsonObject const& message)
{
    if (!directMessageFits(message))
        return;
    QString const route = textOf(message, "route");
    if (route != QLatin1String("direct") && route != QLatin1String("relay"))
        return; // not a route: negotiation goes on under the route timer
    directNegotiating = false;
    routeTimer.stop();
    if (route == QLatin1String("relay")) {
        resetDirect();
        scheduleLiveRelay();
        return;
    }
    if (!directTransport || directTransport->state() != DirectTransport::State::secured) {
        // The server settled on a carrier this side does not have (it failed after reporting
        // ready, or never got secured): the relay is closed to this session now, so it ends
        // rather than waiting for data that cannot come.
        endDirectSession(kDirectLost);
        return;
    }
    directActive = true;
    innerTls.reset();
    if (directTransport->commit() && onSecureSession)
        onSecureSession();
}

void CentralClient::directTransition(DirectTransport::State state)
{
    using State = DirectTransport::State;
    QString const remembered = sessionId;
    // The carrier is committed only once the route is chosen: while negotiating it is at most
    // secured.
    if (directNegotiating) {
        if (state == State::secured || state == State::failed) {
            bool const ready = state == State::secured;
            QTimer::singleShot(0, this, [this, remembered, ready] {
                if (directNegotiating && remembered == sessionId)
                    directResult(ready);
            });
        }
        return;
    }
    if (!directActive)
        return;
    if (state == State::failed) {
        // While this side's stop awaits its answer, the peer closing its end is the stop's
        // outcome, not a lost carrier.
        QTimer::singleShot(0, this, [this, remembered] {
            if (directActive && remembered == sessionId && !stopPending())
                endDirectSession(kDirectLost);
        });
    } else if (state == State::active && onSecureSession) {
        onSecureSession();
    }
}

void CentralClient::directChunk(QByteArray const& payload, int flags)
{
    // What the peer sent before it learned of this side's stop goes with the session.
    if (stopPending())
        return;
    if (secureReady() && processDesktopChunk(payload, flags))
        return;
    endDirectSession(kBadDirectRecord);
}

// A session on the direct route has no relay to fall back to: the server closed it to the
// session with the route choice. So a carrier that cannot go on ends the session, and only the
// session: the control connection has nothing to do with the carrier and stays up.
void CentralClient::endDirectSession(QString const& text)
{
    resetRelay();
    if (onNotice)
        onNotice(text);
    // With an operation pending, it is this side's own stop, whose answer ends the session.
    if (pendingRequestId.isEmpty())
        dismissSession();
}

void CentralClient::directRouteExpired()
{
    if (directNegotiating)
        fail(kNoRoute, false);
}

} // namespace krv
