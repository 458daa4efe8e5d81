#include "tests/devcentral/scripted_device.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslCertificate>
#include <QTest>
#include <QUuid>
#include <QWebSocket>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>

namespace krv::test {

struct TestKey::State {
    mbedtls_pk_context pk;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    State()
    {
        mbedtls_pk_init(&pk);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
    }
    ~State()
    {
        mbedtls_pk_free(&pk);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

TestKey::TestKey() : state_(std::make_unique<State>())
{
    int rc = mbedtls_ctr_drbg_seed(&state_->drbg, mbedtls_entropy_func, &state_->entropy, nullptr, 0);
    rc |= mbedtls_pk_setup(&state_->pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
    rc |= mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(state_->pk), mbedtls_ctr_drbg_random,
                              &state_->drbg);
    Q_ASSERT(rc == 0);
}

TestKey::~TestKey() = default;

QByteArray TestKey::publicKey() const
{
    unsigned char buffer[200];
    int const size = mbedtls_pk_write_pubkey_der(&state_->pk, buffer, sizeof buffer);
    if (size <= 0)
        return {};
    return QByteArray(reinterpret_cast<char const*>(buffer + sizeof buffer - size), size);
}

QString TestKey::fingerprint() const
{
    return QString::fromLatin1(QCryptographicHash::hash(publicKey(), QCryptographicHash::Sha256).toHex());
}

QByteArray TestKey::sign(QByteArray const& data) const
{
    QByteArray const digest = QCryptographicHash::hash(data, QCryptographicHash::Sha256);
    unsigned char signature[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
    size_t length = 0;
    if (mbedtls_pk_sign(&state_->pk, MBEDTLS_MD_SHA256, reinterpret_cast<unsigned char const*>(digest.constData()),
                        static_cast<size_t>(digest.size()), signature, sizeof signature, &length,
                        mbedtls_ctr_drbg_random, &state_->drbg)
        != 0)
        return {};
    return QByteArray(reinterpret_cast<char const*>(signature), static_cast<qsizetype>(length));
}

bool openTestSocket(QWebSocket& socket, QUrl const& url, QString const& caFile)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(caFile));
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket.setSslConfiguration(tls);
    socket.setMaxAllowedIncomingMessageSize(65536);
    QSignalSpy connectedSpy(&socket, &QWebSocket::connected);
    QSignalSpy closedSpy(&socket, &QWebSocket::disconnected);
    socket.open(url);
    for (int i = 0; i < 100 && connectedSpy.isEmpty() && closedSpy.isEmpty(); ++i)
        connectedSpy.wait(100);
    return !connectedSpy.isEmpty();
}

QString type(QJsonObject const& message)
{
    return message.value(QStringLiteral("type")).toString();
}

QString code(QJsonObject const& message)
{
    return message.value(QStringLiteral("code")).toString();
}

QByteArray statementOf(QJsonObject const& challenge)
{
    return QByteArray::fromBase64(challenge.value(QStringLiteral("message")).toString().toLatin1());
}

QJsonObject fullPayload()
{
    return QJsonObject{{QStringLiteral("format"), 1},
                       {QStringLiteral("platform"), QStringLiteral("windows")},
                       {QStringLiteral("label"), QStringLiteral("test device")},
                       {QStringLiteral("hardware"), QJsonObject{}},
                       {QStringLiteral("desktop_v1"), true},
                       {QStringLiteral("delta_v1"), true},
                       {QStringLiteral("delta_v2"), true},
                       {QStringLiteral("delta_hd_v1"), true},
                       {QStringLiteral("input_v1"), true},
                       {QStringLiteral("direct_tcp_v1"), true}};
}

struct ScriptedDevice::State {
    QWebSocket socket{QString(), QWebSocketProtocol::VersionLatest};
    std::unique_ptr<TestKey> key = std::make_unique<TestKey>();
    QList<QJsonObject> inbox;
    QStringList arrivals;
};

ScriptedDevice::ScriptedDevice(QObject* parent) : QObject(parent), state_(std::make_unique<State>())
{
    payload = fullPayload();
    connect(&state_->socket, &QWebSocket::textMessageReceived, this, [this](QString const& text) {
        QJsonObject const message = QJsonDocument::fromJson(text.toUtf8()).object();
        state_->inbox.append(message);
        state_->arrivals.append(message.value(QStringLiteral("type")).toString());
    });
}

ScriptedDevice::~ScriptedDevice() = default;

bool ScriptedDevice::open(QUrl const& controlUrl, QString const& caFile)
{
    return openTestSocket(state_->socket, controlUrl, caFile);
}

void ScriptedDevice::close()
{
    state_->socket.close();
}

bool ScriptedDevice::connected() const
{
    return state_->socket.state() == QAbstractSocket::ConnectedState;
}

QWebSocket& ScriptedDevice::socket()
{
    return state_->socket;
}

QString ScriptedDevice::send(QString const& type, QJsonObject body)
{
    QString const requestId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    body.insert(QStringLiteral("type"), type);
    body.insert(QStringLiteral("version"), 1);
    body.insert(QStringLiteral("request_id"), requestId);
    sendRaw(QJsonDocument(body).toJson(QJsonDocument::Compact));
    return requestId;
}

void ScriptedDevice::sendRaw(QByteArray const& text)
{
    state_->socket.sendTextMessage(QString::fromUtf8(text));
}

namespace {

template <typename Match>
QJsonObject takeFirst(QList<QJsonObject>& inbox, QWebSocket& socket, int timeoutMs, Match match)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        for (qsizetype i = 0; i < inbox.size(); ++i) {
            if (match(inbox[i]))
                return inbox.takeAt(i);
        }
        if (clock.hasExpired(timeoutMs) || socket.state() == QAbstractSocket::UnconnectedState)
            return {};
        QTest::qWait(10);
    }
}

} // namespace

QJsonObject ScriptedDevice::waitFor(QString const& type, int timeoutMs)
{
    return takeFirst(state_->inbox, state_->socket, timeoutMs,
                     [&](QJsonObject const& m) { return m.value(QStringLiteral("type")).toString() == type; });
}

QJsonObject ScriptedDevice::waitForReply(QString const& requestId, int timeoutMs)
{
    return takeFirst(state_->inbox, state_->socket, timeoutMs,
                     [&](QJsonObject const& m) { return m.value(QStringLiteral("request_id")).toString() == requestId; });
}

bool ScriptedDevice::quietFor(QString const& type, int timeoutMs)
{
    QTest::qWait(timeoutMs);
    for (QJsonObject const& message : state_->inbox) {
        if (message.value(QStringLiteral("type")).toString() == type)
            return false;
    }
    return true;
}

QList<QJsonObject> ScriptedDevice::inbox() const
{
    return state_->inbox;
}

QStringList ScriptedDevice::arrivals() const
{
    return state_->arrivals;
}

QByteArray ScriptedDevice::payloadBytes() const
{
    return QJsonDocument(payload).toJson(QJsonDocument::Compact);
}

TestKey& ScriptedDevice::key()
{
    return *state_->key;
}

void ScriptedDevice::replaceKey()
{
    state_->key = std::make_unique<TestKey>();
}

QJsonObject ScriptedDevice::begin(QByteArray const& publicKey, QByteArray const& payloadJson)
{
    return waitForReply(send(QStringLiteral("device_begin"),
                             QJsonObject{{QStringLiteral("public_key"), QString::fromLatin1(publicKey.toBase64())},
                                         {QStringLiteral("payload"), QString::fromLatin1(payloadJson.toBase64())}}));
}

QJsonObject ScriptedDevice::prove(QString const& nonce, QByteArray const& signature, QString const& type)
{
    return waitForReply(send(type, QJsonObject{{QStringLiteral("nonce"), nonce},
                                               {QStringLiteral("signature"), QString::fromLatin1(signature.toBase64())}}));
}

QJsonObject ScriptedDevice::register_()
{
    QJsonObject const hello = waitForReply(send(QStringLiteral("hello")));
    if (type(hello) != QLatin1String("hello"))
        return hello;
    QJsonObject const challenge = begin();
    if (type(challenge) != QLatin1String("device_challenge"))
        return challenge;
    QJsonObject const reply = prove(challenge.value(QStringLiteral("nonce")).toString(), key().sign(statementOf(challenge)));
    if (type(reply) == QLatin1String("registered"))
        id_ = reply.value(QStringLiteral("id")).toString();
    return reply;
}

QString ScriptedDevice::enroll()
{
    QJsonObject const reply = register_();
    return reply.value(QStringLiteral("type")).toString() == QLatin1String("registered") ? id_ : QString();
}

} // namespace krv::test
