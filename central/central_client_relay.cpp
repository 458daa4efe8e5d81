// The relay data path of the central client: binding the server's relay WebSocket to the
// agreed session, running the inner TLS channel over it, and carrying desktop packets from
// host to viewer and input records and keyframe requests from viewer to host, over the relay or
// the committed direct carrier.
#include "central/central_client.h"

#include "central/client_support.h"
#include "central/desktop_fragments.h"
#include "central/session_json.h"
#include "core/identifiers.h"
#include "core/low_delay.h"
#include "security/inner_tls.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

namespace krv {

namespace {

// From attachment to a ready channel.
constexpr int kRelaySetupTimeoutMs = 12000;
// Grace after the relay connection drops before the session ends.
constexpr int kRelayGraceMs = 3000;
// Bytes queued on the relay socket above which no TLS bytes are added.
constexpr qint64 kRelayQueueLimit = 65536;
// Bytes queued on the relay socket up to which a desktop fragment or viewer record may go out.
constexpr qint64 kRelayWritableLimit = 32767;
// Fragments per drainDesktop call, so that the other direction and the tick are not starved.
constexpr int kFragmentsPerDrain = 4;
// Host: input records admitted per window, and the window (a record at most this much after
// the window's start counts in it).
constexpr int kInputRecordsPerWindow = 240;
constexpr qint64 kInputWindowMs = 999;
// Host: a keyframe request at most this long after the last accepted one is refused.
constexpr qint64 kKeyframeAdmitGapMs = 1499;
// Viewer: a keyframe request at most this long after the last one sent is not sent.
constexpr qint64 kKeyframeRequestGapMs = 1999;

QString const kRelayFailed = QStringLiteral("Не удалось открыть защищённый канал.");
QString const kRelayUnavailable = QStringLiteral("Защищённый канал недоступен.");
QString const kDirectUnavailable = QStringLiteral("Прямой канал недоступен.");

} // namespace

void CentralClient::wireRelay()
{
    connect(&relaySocket, &QWebSocket::textMessageReceived, this, [this](QString const& text) { relayText(text); });
    connect(&relaySocket, &QWebSocket::binaryMessageReceived, this,
            [this](QByteArray const& bytes) { relayBinary(bytes); });
    connect(&relaySocket, &QWebSocket::bytesWritten, this, [this](qint64) {
        if (!pendingFrame.isEmpty())
            drainDesktop();
    });
    connect(&relaySocket, &QWebSocket::sslErrors, this, [this](QList<QSslError> const&) { relayError(); });
    connect(&relaySocket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            [this](QAbstractSocket::SocketError) { relayError(); });
    connect(&relaySocket, &QWebSocket::disconnected, this, [this] { relayDisconnected(); });
    connect(&relaySocket, &QWebSocket::connected, this, [this] { setLowDelay(relaySocket); });
    connect(&relayTimer, &QTimer::timeout, this, [this] { relayError(); });
}

bool CentralClient::desktopGate() const
{
    return hosting ? !desktopBlocked : (!desktopBlocked || viewerOnlySession);
}

bool CentralClient::hostQuiet() const
{
    return !hosting || (!dnd && !desktopBlocked);
}

// What either carrier needs of the session itself: agreed, not being stopped, and a host that
// may show its desktop.
bool CentralClient::agreedSessionOpen() const
{
    return agreedRights != 0 && sessionAvailable() && !stopPending() && hostQuiet();
}

bool CentralClient::stopPending() const
{
    return pendingSessionOp == QLatin1String("session_stop");
}

bool CentralClient::relayUp() const
{
    return relayBindAcked && relayPaired && relayBound && agreedSessionOpen() &&
           relaySocket.state() == QAbstractSocket::ConnectedState;
}

bool CentralClient::secureReady() const
{
    if (!desktopGate())
        return false;
    if (directActive)
        return directTransport && directTransport->state() == DirectTransport::State::active && agreedSessionOpen();
    return relayUp() && innerTlsEnabled && innerTls && innerTls->ready();
}

bool CentralClient::carrierWritable() const
{
    if (directActive)
        return directTransport && directTransport->writable();
    return relaySocket.bytesToWrite() <= kRelayWritableLimit;
}

bool CentralClient::desktopWritable() const
{
    return hosting && secureReady() && pendingFrame.isEmpty() && carrierWritable();
}

void CentralClient::scheduleLiveRelay()
{
    if (!relayLive)
        return;
    QString const remembered = sessionId;
    QTimer::singleShot(0, this, [this, remembered] {
        if (remembered.isEmpty() || remembered != sessionId || !relayLive || agreedRights == 0 ||
            !relaySessionId.isEmpty())
            return;
        if (attachRelay())
            return;
        if (sessionAvailable() && pendingRequestId.isEmpty())
            dismissSession();
        else
            fail(kRelayUnavailable, false);
    });
}

bool CentralClient::attachRelay()
{
    if (!desktopGate() || !relayLive || !sessionsAuthorized || !sessionAvailable() || agreedRights == 0 ||
        !pendingRequestId.isEmpty() || !relaySessionId.isEmpty() || relayUrl.isEmpty() ||
        relaySocket.state() != QAbstractSocket::UnconnectedState || !innerTlsEnabled || !innerTls)
        return false;
    relaySessionId = sessionId;
    relayRights = agreedRights;
    relayTimer.start(kRelaySetupTimeoutMs);
    relaySocket.open(relayUrl);
    return true;
}

void CentralClient::relayText(QString const& text)
{
    if (relaySessionId.isEmpty())
        return;
    QJsonParseError error{};
    QJsonDocument const document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return relayError();
    QJsonObject const message = document.object();
    QString const type = message.value(QLatin1String("type")).toString();
    if (session::integerOf(message, "version") != 1 || !session::isFalse(message, "media") || sessionId != relaySessionId)
        return relayError();

    if (type == QLatin1String("relay_challenge") && !relayBound && !relayBindAcked && pendingRequestId.isEmpty()) {
        QString const nonce = message.value(QLatin1String("nonce")).toString();
        if (!session::isFalse(message, "lab_only") || !session::isTrue(message, "closed_pilot") || !isLowerHex(nonce, 64))
            return relayError();
        sendSession(QStringLiteral("session_relay_bind"),
                    {{QStringLiteral("session_id"), relaySessionId}, {QStringLiteral("nonce"), nonce}});
        return;
    }
    if (message.value(QLatin1String("session_id")).toString() != relaySessionId ||
        session::integerOf(message, "rights") != relayRights)
        return relayError();
    if (type == QLatin1String("relay_bound") && !relayBound) {
        QString const role = hosting ? QStringLiteral("host") : QStringLiteral("viewer");
        if (message.value(QLatin1String("role")).toString() != role)
            return relayError();
        relayBound = true;
    } else if (type == QLatin1String("relay_ready") && relayBound && !relayPaired) {
        relayPaired = true;
    } else {
        return relayError();
    }
    pumpInner();
    if (onSecureSession)
        onSecureSession();
}

void CentralClient::receiveRelayBound(QJsonObject const& message)
{
    if (!relayLive || relaySessionId.isEmpty() || relaySessionId != sessionId ||
        message.value(QLatin1String("session_id")).toString() != relaySessionId || relayBindAcked ||
        pendingSessionOp != QLatin1String("session_relay_bind") ||
        message.value(QLatin1String("request_id")).toString() != pendingRequestId ||
        session::integerOf(message, "rights") != relayRights)
        return;
    clearPending();
    relayBindAcked = true;
    pumpInner();
    if (onSecureSession)
        onSecureSession();
}

void CentralClient::relayBinary(QByteArray const& bytes)
{
    if (!innerTlsEnabled || relaySessionId.isEmpty() || !relayBound || !relayPaired || !innerTls ||
        !innerTls->feed(bytes))
        return relayError();
    pumpInner();
}

void CentralClient::relayDisconnected()
{
    if (relayResetting || relaySessionId.isEmpty())
        return;
    relayBound = relayBindAcked = relayPaired = false;
    relayTimer.start(kRelayGraceMs);
    if (onSecureSession)
        onSecureSession();
}

void CentralClient::pumpInner()
{
    if (!innerTls || !relayUp())
        return;
    if (!innerTls->pump())
        return relayError();
    if (!flushInner())
        return;
    if (!innerTls->ready()) {
        if (onSecureSession)
            onSecureSession();
        return;
    }
    relayTimer.stop();
    if (desktopV1) {
        // One buffer for every record of this call: it is reused while no packet holds it.
        QByteArray payload;
        while (innerTls && secureReady()) {
            int flags = 0;
            if (!innerTls->receiveDesktopChunk(payload, flags))
                break;
            if (!processDesktopChunk(payload, flags))
                return relayError();
        }
    } else {
        while (innerTls && secureReady()) {
            int kind = 0;
            unsigned int sequence = 0;
            if (!innerTls->receiveMarker(kind, sequence))
                break;
            if (onRelayMarker)
                onRelayMarker(kind, int(sequence));
        }
    }
    if (!innerTls) {
        if (onSecureSession)
            onSecureSession();
    } else if (innerTls->failed()) {
        relayError();
    } else if (flushInner() && onSecureSession) {
        onSecureSession();
    }
}

bool CentralClient::flushInner()
{
    if (!innerTls || !relayUp())
        return false;
    QByteArray const wire = innerTls->takeWire();
    if (wire.isEmpty())
        return true;
    if (relaySocket.bytesToWrite() > kRelayQueueLimit || relaySocket.sendBinaryMessage(wire) != wire.size()) {
        relayError();
        return false;
    }
    return true;
}

void CentralClient::relayError()
{
    if (relayResetting || relaySessionId.isEmpty())
        return;
    resetRelay();
    // This side asked the server to stop the session, and the server closes the session's relay
    // sockets as it does so: the relay ending now is the stop's outcome, not a failure. The
    // server's "session_closed" answers the stop on the control connection (or the reply timer
    // fails it).
    if (stopPending())
        return;
    if (sessionsAuthorized && sessionAvailable() && agreedRights != 0 && pendingRequestId.isEmpty())
        dismissSession();
    else
        fail(kRelayFailed, false);
}

void CentralClient::resetRelay()
{
    resetDirect();
    pendingFrame.clear();
    reassembly.clear();
    pendingOffset = 0;
    assembling = false;
    keyframeRequestClock.invalidate();
    keyframeAdmitClock.invalidate();
    inputWindowClock.invalidate();
    innerTls.reset();
    inputWindowCount = 0;
    relayResetting = true;
    relayTimer.stop();
    relaySessionId.clear();
    relayBound = relayBindAcked = relayPaired = false;
    relayRights = 0;
    relaySocket.abort();
    relayResetting = false;
    if (onSecureSession)
        onSecureSession();
}

bool CentralClient::sendDesktopFrame(QByteArray const& frame)
{
    if (!desktopV1 || !hosting || !secureReady() || !pendingFrame.isEmpty() || frame.isEmpty() ||
        frame.size() > kDesktopPacketLimit)
        return false;
    pendingFrame = frame;
    pendingOffset = 0;
    drainDesktop();
    // A carrier failure during the drain tears the channel down and drops the packet, so
    // nothing was queued; otherwise the packet went out or waits for the carrier to drain.
    return secureReady();
}

void CentralClient::drainDesktop()
{
    if (!desktopV1 || !hosting || !secureReady())
        return;
    for (int sent = 0; sent < kFragmentsPerDrain && !pendingFrame.isEmpty(); ++sent) {
        if (!carrierWritable())
            return;
        int flags = 0;
        QByteArrayView const fragment = desktopFragment(pendingFrame, pendingOffset, flags);
        if (directActive) {
            if (!directTransport->sendChunk(fragment, flags)) {
                endDirectSession(kDirectUnavailable);
                return;
            }
        } else if (!innerTls->sendDesktopChunk(fragment, flags)) {
            relayError();
            return;
        } else if (!flushInner()) {
            return;
        }
        pendingOffset += fragment.size();
        if (pendingOffset >= pendingFrame.size()) {
            pendingFrame.clear();
            pendingOffset = 0;
        }
    }
}

bool CentralClient::processDesktopChunk(QByteArray const& chunk, int flags)
{
    if (!hosting) {
        QByteArray packet;
        Reassembly const result = reassembleFragment(reassembly, assembling, chunk, flags, packet);
        if (result == Reassembly::Complete && onDesktopFrame)
            onDesktopFrame(packet);
        return result != Reassembly::Invalid;
    }
    RemoteInput event;
    if (flags == kWholeFragment && RemoteInput::unpack(chunk, event)) {
        if (!sessionDeltaV1 || !desktopV1 || !sessionDeltaV2 || !sessionInputV1 || !(agreedRights & controlRight) ||
            !secureReady())
            return false;
        if (inputWindowClock.isValid() && inputWindowClock.elapsed() <= kInputWindowMs) {
            // Records beyond the window's allowance are dropped; the session stays up.
            if (++inputWindowCount > kInputRecordsPerWindow)
                return true;
        } else {
            inputWindowClock.start();
            inputWindowCount = 1;
        }
        if (onRemoteInput)
            onRemoteInput(event);
        return true;
    }
    if (sessionDeltaV1 && desktopV1 && sessionDeltaV2 && flags == kWholeFragment && chunk == kKeyframeRequest) {
        if (keyframeAdmitClock.isValid() && keyframeAdmitClock.elapsed() <= kKeyframeAdmitGapMs)
            return false;
        keyframeAdmitClock.start();
        if (onKeyframeRequest)
            onKeyframeRequest();
        return true;
    }
    return false;
}

bool CentralClient::sendViewerRecord(QByteArrayView record)
{
    if (!carrierWritable())
        return false;
    if (directActive)
        return directTransport->sendChunk(record, kWholeFragment);
    return innerTls && innerTls->sendDesktopChunk(record, kWholeFragment) && flushInner();
}

bool CentralClient::requestDesktopKeyframe()
{
    if (!sessionDeltaV1 || !desktopV1 || !sessionDeltaV2 || hosting || !secureReady() || !carrierWritable())
        return false;
    if (keyframeRequestClock.isValid() && keyframeRequestClock.elapsed() <= kKeyframeRequestGapMs)
        return false;
    if (!sendViewerRecord(kKeyframeRequest))
        return false;
    keyframeRequestClock.start();
    return true;
}

bool CentralClient::sendInput(RemoteInput const& event)
{
    if (hosting || !sessionDeltaV1 || !desktopV1 || !sessionDeltaV2 || !sessionInputV1 ||
        !(agreedRights & controlRight) || !secureReady() || !carrierWritable())
        return false;
    QByteArray const record = event.pack();
    if (record.isEmpty())
        return false;
    return sendViewerRecord(record);
}

} // namespace krv
