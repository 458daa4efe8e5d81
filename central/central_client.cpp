// Connection core of the central client: construction, the connection lifecycle with its
// back-off, the framing of control messages, the heartbeat and the identity profile.
#include "central/central_client.h"

#include "central/client_support.h"
#include "central/device_enrollment.h"
#include "core/identifiers.h"
#include "core/low_delay.h"
#include "core/private_files.h"
#include "core/secure_bytes.h"
#include "security/central_identity.h"
#include "security/recovery_profile.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUuid>

#include <algorithm>

namespace krv {
namespace {

// The compiled-in central server.
constexpr char kDefaultControlUrl[] = "wss://central.korvane.example/korvane/v1/control";
constexpr char kControlPath[] = "/korvane/v1/control";
constexpr char kRelayPath[] = "/korvane/v1/relay";

constexpr qint64 kControlMessageLimit = 8192;
constexpr qint64 kRelayMessageLimit = 65536;
constexpr int kConnectTimeoutMs = 15000;
constexpr int kReplyTimeoutMs = 10000;
constexpr int kOperationReconnectMs = 100;
constexpr int kBackoffMaxSeconds = 60;
constexpr quint64 kJitterSpanMs = 500;

// Reading the system's roots takes a while; they are read once per process.
QList<QSslCertificate> const& systemCas()
{
    static QList<QSslCertificate> const roots = QSslConfiguration::systemCaCertificates();
    return roots;
}

void configureSocket(QWebSocket& socket, qint64 limit, QList<QSslCertificate> const& extraCas)
{
    socket.setMaxAllowedIncomingFrameSize(quint64(limit));
    socket.setMaxAllowedIncomingMessageSize(quint64(limit));
    QSslConfiguration tls = socket.sslConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    // Explicit CA certificates switch off Qt's on-demand loading of the system roots, so the
    // system's are listed too: the extra ones are trusted in addition, never instead.
    if (!extraCas.isEmpty())
        tls.setCaCertificates(systemCas() + extraCas);
    socket.setSslConfiguration(tls);
}

// The control URL from the environment: only a wss URL with the control path and nothing
// that would change where or how the client authenticates (user info, query, fragment).
bool controlUrlFromEnvironment(QUrl& url)
{
    QByteArray const value = qgetenv(CentralClient::kCentralUrlVariable);
    if (value.isEmpty()) {
        url = QUrl(QString::fromLatin1(kDefaultControlUrl));
        return true;
    }
    QUrl const candidate(QString::fromUtf8(value), QUrl::StrictMode);
    if (!candidate.isValid() || candidate.scheme() != QLatin1String("wss") || candidate.host().isEmpty()
        || candidate.path() != QLatin1String(kControlPath) || !candidate.userInfo().isEmpty()
        || candidate.hasQuery() || candidate.hasFragment())
        return false;
    url = candidate;
    return true;
}

} // namespace

QString newRequestId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

QByteArray compactJson(QJsonObject const& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

bool idOk(QString const& id) { return isDeviceId(id); }

CentralClient::CentralClient(QSettings& store, QObject* parent)
    : QObject(parent), settings(&store), relaySocket(QString(), QWebSocketProtocol::Version13),
      controlSocket(QString(), QWebSocketProtocol::Version13)
{
    makeSettingsPrivate(store);
    QList<QSslCertificate> extraCas;
    QByteArray const caFile = qgetenv(kCaFileVariable);
    if (!caFile.isEmpty()) {
        extraCas = QSslCertificate::fromPath(QString::fromLocal8Bit(caFile), QSsl::Pem);
        if (extraCas.isEmpty())
            configurationError_ = texts::kCaFileUnusable;
    }
    configureSocket(relaySocket, kRelayMessageLimit, extraCas);
    configureSocket(controlSocket, kControlMessageLimit, extraCas);

    if (!controlUrlFromEnvironment(controlUrl))
        configurationError_ = texts::kCentralUrlUnusable;

    // The relay socket's handlers belong to the relay data path; the socket stays closed until
    // a session is agreed. Its timer is single-shot like every per-session timer.
    relayTimer.setSingleShot(true);
    wireRelay();

    dnd = settings->value(QLatin1String(kDndSetting), false).toBool();
    attemptClock.start();

    reconnectTimer.setSingleShot(true);
    replyTimer.setSingleShot(true);
    sessionReplyTimer.setSingleShot(true);
    deviceStatusTimer.setSingleShot(true);
    routeTimer.setSingleShot(true);
    heartbeatTimer.setSingleShot(false);
    connect(&reconnectTimer, &QTimer::timeout, this, [this] { open(); });
    connect(&replyTimer, &QTimer::timeout, this, [this] { fail(texts::kReplyTimeout, false); });
    connect(&sessionReplyTimer, &QTimer::timeout, this, [this] { fail(texts::kSessionReplyTimeout, false); });
    connect(&deviceStatusTimer, &QTimer::timeout, this, [this] { deviceStatusTimedOut(); });
    connect(&routeTimer, &QTimer::timeout, this, [this] { directRouteExpired(); });
    connect(&heartbeatTimer, &QTimer::timeout, this, [this] { heartbeat(); });

    connect(&controlSocket, &QWebSocket::connected, this, [this] {
        setLowDelay(controlSocket);
        connected();
    });
    connect(&controlSocket, &QWebSocket::textMessageReceived, this,
            [this](QString const& text) { receive(text); });
    connect(&controlSocket, &QWebSocket::binaryMessageReceived, this,
            [this](QByteArray const&) { fail(texts::kBinaryMessage, true); });
    connect(&controlSocket, &QWebSocket::sslErrors, this,
            [this](QList<QSslError> const&) { fail(texts::kCertificateRejected, true); });
    connect(&controlSocket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this](QAbstractSocket::SocketError) {
        if (!halted && !stopped)
            fail(texts::kServerUnavailable, false);
    });
    connect(&controlSocket, &QWebSocket::disconnected, this, [this] { disconnected(); });
}

CentralClient::~CentralClient()
{
    relaySocket.disconnect(this);
    resetRelay();
    clearCredentials();
    wipeBytes(receivePassword);
    clearExchange();
    stopped = true;
    controlSocket.disconnect(this);
    controlSocket.abort();
}

void CentralClient::start()
{
    if (!stopped)
        return;
    serverDirectTcpV1 = false;
    stopped = false;
    halted = false;
    deviceFirstFlow = false;
    recoveryRequired = false;
    deviceRecovery = false;
    serverDesktopV1 = serverDeltaV1 = serverDeltaV2 = serverDeltaHdV1 = serverVideoV1 = false;
    videoSendAdvertised = videoRecvAdvertised = false;
    serverInputV1 = false;
    inputAdvertised = false;
    payloadHash.clear();
    purpose = QStringLiteral("login");
    activationTried = false;
    identity = QJsonObject();
    key.reset();
    if (!configurationError_.isEmpty()) {
        fail(configurationError_, true);
        return;
    }
    if (load())
        open();
    else
        fail(texts::kIdentityUnusable, true);
}

void CentralClient::open()
{
    if (stopped || halted || controlSocket.state() != QAbstractSocket::UnconnectedState)
        return;
    phase = QStringLiteral("connecting");
    state(texts::kTitleConnecting, texts::kConnectingText, false);
    replyTimer.start(kConnectTimeoutMs);
    controlSocket.open(controlUrl);
}

void CentralClient::connected()
{
    phase = QStringLiteral("hello");
    send(QStringLiteral("hello"), {});
}

void CentralClient::send(QString const& type, QJsonObject body, QLatin1String secretName, QByteArray const* secretText)
{
    if (controlSocket.state() != QAbstractSocket::ConnectedState) {
        fail(texts::kNoConnection, false);
        return;
    }
    lastRequestId = newRequestId();
    body.insert(QStringLiteral("type"), type);
    body.insert(QStringLiteral("version"), 1);
    body.insert(QStringLiteral("request_id"), lastRequestId);
    replyTimer.start(kReplyTimeoutMs);
    if (secretText == nullptr) {
        controlSocket.sendTextMessage(QString::fromUtf8(compactJson(body)));
        return;
    }
    QByteArray json = withStringMember(compactJson(body), secretName, *secretText);
    QString text = QString::fromUtf8(json);
    wipeBytes(json);
    controlSocket.sendTextMessage(text);
    wipeString(text);
}

// Presence and status requests go straight to the socket: they have their own ids and leave
// the reply timer and lastRequestId alone.
void CentralClient::sendDirect(QJsonObject body)
{
    body.insert(QStringLiteral("version"), 1);
    controlSocket.sendTextMessage(QString::fromUtf8(compactJson(body)));
}

void CentralClient::fail(QString const& message, bool needsAction)
{
    if (stopped || halted || reconnectPending || phase == QLatin1String("needs-enrollment"))
        return;
    halted = needsAction;
    phase = QStringLiteral("idle");
    replyTimer.stop();
    heartbeatTimer.stop();
    resetSession();
    if (!pendingOperation.isEmpty()) {
        bool const proof = pendingOperation == QLatin1String("proof");
        clearCredentials();
        pendingOperation.clear();
        if (proof) {
            purpose = QStringLiteral("login");
            activationTried = false;
        } else {
            halted = true;
        }
    }
    QString title;
    if (halted) {
        title = texts::kTitleActionNeeded;
    } else {
        title = texts::kTitleOffline;
        if (!reconnectTimer.isActive()) {
            quint64 const r = QRandomGenerator::global()->generate();
            int const jitter = int((r * kJitterSpanMs) >> 32);
            reconnectTimer.start(backoffSeconds * 1000 + jitter);
            backoffSeconds = std::min(2 * backoffSeconds, kBackoffMaxSeconds);
        }
    }
    state(title, message, false);
    if (controlSocket.state() != QAbstractSocket::UnconnectedState)
        controlSocket.abort();
}

void CentralClient::disconnected()
{
    heartbeatTimer.stop();
    replyTimer.stop();
    if (reconnectPending) {
        reconnectPending = false;
        if (!stopped && !halted)
            reconnectTimer.start(kOperationReconnectMs);
        return;
    }
    if (phase != QLatin1String("needs-enrollment") && !halted && !stopped && !reconnectTimer.isActive())
        fail(texts::kConnectionLost, false);
}

void CentralClient::nextOperation(QString const& operation)
{
    pendingOperation = operation;
    phase = QStringLiteral("reconnect");
    replyTimer.stop();
    heartbeatTimer.stop();
    state(texts::kTitleRegistration, texts::kOperationSwitchText, false);
    reconnectPending = true;
    controlSocket.close(QWebSocketProtocol::CloseCodeNormal, QString());
    if (controlSocket.state() == QAbstractSocket::UnconnectedState && reconnectPending) {
        reconnectPending = false;
        reconnectTimer.start(kOperationReconnectMs);
    }
}

void CentralClient::heartbeat()
{
    if (phase != QLatin1String("online"))
        return;
    phase = QStringLiteral("heartbeat");
    send(QStringLiteral("heartbeat"), {});
}

void CentralClient::stop()
{
    wipeRecoveryCode();
    unattended = false;
    recoveryRequired = false;
    deviceRecovery = false;
    wipeBytes(receivePassword);
    resetSession();
    state(texts::kTitleOffline, texts::kStoppedText, false);
    clearCredentials();
    reconnectPending = false;
    pendingOperation.clear();
    stopped = true;
    reconnectTimer.stop();
    replyTimer.stop();
    heartbeatTimer.stop();
    controlSocket.abort();
    phase = QStringLiteral("idle");
}

void CentralClient::clearCredentials()
{
    enrollLogin.clear();
    wipeString(enrollPassword);
    wipeString(enrollInvite);
    enrollPlatform.clear();
    enrollLabel.clear();
}

void CentralClient::wipeRecoveryCode() { wipeString(recoveryCode); }

void CentralClient::state(QString const& title, QString const& text, bool online)
{
    if (onState)
        onState(title, text, online);
}

QString CentralClient::storedId() const
{
    QJsonValue const id = identity.value(QLatin1String("id"));
    return id.isString() ? id.toString() : QString();
}

QString CentralClient::ownFingerprint() const
{
    if (!key || identity.value(QLatin1String("state")).toString() != QLatin1String("active"))
        return {};
    return QString::fromLatin1(QCryptographicHash::hash(key->publicKey(), QCryptographicHash::Sha256).toHex());
}

bool CentralClient::load()
{
    QString error;
    if (settings->contains(QLatin1String(kRecoverySetting))) {
        if (!RecoveryProfile::candidate(*settings, controlUrl.toString(), identity, error))
            return false;
        key = CentralIdentity::reopen(identity.value(QLatin1String("key")).toObject(), error);
        return key != nullptr;
    }
    if (!settings->contains(QLatin1String(kIdentitySetting)))
        return true;
    QJsonParseError parseError{};
    QJsonDocument const document =
        QJsonDocument::fromJson(settings->value(QLatin1String(kIdentitySetting)).toByteArray(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return false;
    identity = document.object();
    QString const stateText = identity.value(QLatin1String("state")).toString();
    QString const id = identity.value(QLatin1String("id")).toString();
    bool const stateOk = (stateText == QLatin1String("candidate") && id.isEmpty())
                         || ((stateText == QLatin1String("pending") || stateText == QLatin1String("active"))
                             && idOk(id));
    if (identity.value(QLatin1String("endpoint")).toString() != controlUrl.toString()
        || !identity.value(QLatin1String("key")).isObject() || !stateOk)
        return false;
    key = CentralIdentity::reopen(identity.value(QLatin1String("key")).toObject(), error);
    return key != nullptr;
}

bool CentralClient::save()
{
    settings->setValue(QLatin1String(kIdentitySetting), compactJson(identity));
    settings->sync();
    return settings->status() == QSettings::NoError;
}

QUrl relayUrlFor(QUrl const& control)
{
    QUrl relay = control;
    relay.setPath(QString::fromLatin1(kRelayPath));
    return relay;
}

} // namespace krv
