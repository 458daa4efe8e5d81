#include "security/inner_tls.h"

#include "core/identifiers.h"
#include "core/secure_bytes.h"
#include "core/session_rights.h"
#include "security/inner_tls_records.h"

#include <QCryptographicHash>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <psa/crypto.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace krv {

namespace {

constexpr char kDrbgLabel[] = "Korvane-inner-tls";
static_assert(sizeof(kDrbgLabel) - 1 == 17, "the DRBG personalisation label is 17 bytes");
constexpr char kIdentityLabel[] = "Korvane-inner-tls13-v1|";
constexpr char kExpectedVersion[] = "TLSv1.3";
constexpr char kExpectedSuite[] = "TLS1-3-AES-128-GCM-SHA256";

// mbedtls keeps a pointer to this list for the configuration's whole life.
int const kCipherSuites[] = {MBEDTLS_TLS1_3_AES_128_GCM_SHA256, 0};

} // namespace

struct InnerTls::State {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config config;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;

    QByteArray inbound;
    qsizetype inboundRead = 0; // bytes at the front of `inbound` already given to TLS
    QByteArray outbound;
    // The record being written; its storage is kept from record to record and wiped after each.
    QByteArray record;
    QByteArray pskIdentity;
    std::optional<InnerTlsRecords> records;
    bool viewer = false;
    bool configured = false;
    bool established = false;
    bool hasFailed = false;
    QString failure;

    State()
    {
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&config);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
    }
    ~State()
    {
        if (records)
            records->wipe();
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&config);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    State(State const&) = delete;
    State& operator=(State const&) = delete;

    qsizetype pendingInbound() const { return inbound.size() - inboundRead; }

    void fail(QString const& reason)
    {
        hasFailed = true;
        established = false;
        if (records)
            records->wipe();
        inbound.clear();
        inboundRead = 0;
        outbound.clear();
        if (failure.isEmpty())
            failure = reason;
    }

    [[nodiscard]] bool usable() const { return configured && !hasFailed; }
    [[nodiscard]] bool open() const { return usable() && established; }

    static int send(void* context, unsigned char const* data, std::size_t size)
    {
        State& s = *static_cast<State*>(context);
        if (size > std::size_t(kBufferLimit - s.outbound.size()))
            return MBEDTLS_ERR_SSL_WANT_WRITE;
        s.outbound.append(reinterpret_cast<char const*>(data), qsizetype(size));
        return int(size);
    }

    static int receive(void* context, unsigned char* data, std::size_t size)
    {
        State& s = *static_cast<State*>(context);
        qsizetype const count = std::min(s.pendingInbound(), qsizetype(std::min<std::size_t>(size, kBufferLimit)));
        if (count == 0)
            return MBEDTLS_ERR_SSL_WANT_READ;
        std::memcpy(data, s.inbound.constData() + s.inboundRead, std::size_t(count));
        s.inboundRead += count;
        if (s.inboundRead == s.inbound.size()) {
            s.inbound.resize(0); // keeps its storage for the next carrier message
            s.inboundRead = 0;
        }
        return int(count);
    }

    // Decrypted application data for the record layer.
    qsizetype readPlain(char* buffer, qsizetype maximum)
    {
        int const got = mbedtls_ssl_read(&ssl, reinterpret_cast<unsigned char*>(buffer), std::size_t(maximum));
        if (got == MBEDTLS_ERR_SSL_WANT_READ || got == MBEDTLS_ERR_SSL_WANT_WRITE)
            return InnerTlsRecords::kPending;
        return got > 0 ? got : InnerTlsRecords::kFailed;
    }

    InnerTlsRecords::Source plainSource()
    {
        return [this](char* buffer, qsizetype maximum) { return readPlain(buffer, maximum); };
    }

    // A broken record or read ends the channel; true when a whole record was delivered.
    [[nodiscard]] bool settle(InnerTlsRecords::Result result, QString const& reason)
    {
        if (result == InnerTlsRecords::Result::Failed)
            fail(reason);
        return result == InnerTlsRecords::Result::Complete;
    }

    // One TLS write that must take all of `plaintext`.
    [[nodiscard]] bool writeWhole(QByteArrayView plaintext)
    {
        int const written = mbedtls_ssl_write(&ssl, reinterpret_cast<unsigned char const*>(plaintext.data()),
                                              std::size_t(plaintext.size()));
        if (written != int(plaintext.size())) {
            fail(QStringLiteral("inner channel write failed"));
            return false;
        }
        return true;
    }

    [[nodiscard]] bool setUp(QByteArray const& key)
    {
        if (psa_crypto_init() != PSA_SUCCESS ||
            mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                  reinterpret_cast<unsigned char const*>(kDrbgLabel), sizeof(kDrbgLabel) - 1) != 0 ||
            mbedtls_ssl_config_defaults(&config, viewer ? MBEDTLS_SSL_IS_CLIENT : MBEDTLS_SSL_IS_SERVER,
                                        MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT) != 0)
            return false;
        mbedtls_ssl_conf_min_tls_version(&config, MBEDTLS_SSL_VERSION_TLS1_3);
        mbedtls_ssl_conf_max_tls_version(&config, MBEDTLS_SSL_VERSION_TLS1_3);
        mbedtls_ssl_conf_rng(&config, mbedtls_ctr_drbg_random, &drbg);
        mbedtls_ssl_conf_tls13_key_exchange_modes(&config, MBEDTLS_SSL_TLS1_3_KEY_EXCHANGE_MODE_PSK_EPHEMERAL);
        mbedtls_ssl_conf_ciphersuites(&config, kCipherSuites);
        if (viewer)
            mbedtls_ssl_conf_session_tickets(&config, MBEDTLS_SSL_SESSION_TICKETS_DISABLED);
        else
            mbedtls_ssl_conf_new_session_tickets(&config, 0);
        // The configuration keeps copies of the key and the identity.
        if (mbedtls_ssl_conf_psk(&config, reinterpret_cast<unsigned char const*>(key.constData()),
                                 std::size_t(key.size()),
                                 reinterpret_cast<unsigned char const*>(pskIdentity.constData()),
                                 std::size_t(pskIdentity.size())) != 0 ||
            mbedtls_ssl_setup(&ssl, &config) != 0)
            return false;
        mbedtls_ssl_set_bio(&ssl, this, &State::send, &State::receive, nullptr);
        return true;
    }
};

InnerTls::InnerTls() = default;
InnerTls::~InnerTls() = default;

bool InnerTls::begin(bool viewer, QByteArray key, InnerTlsSession const& agreed)
{
    WipeOnExit const keyWipe(key);
    if (state_ || key.size() != kKeySize || !isDeviceId(agreed.idA) || !isDeviceId(agreed.idB) ||
        agreed.idA == agreed.idB || !isSessionId(agreed.sessionId) || !isSessionRights(agreed.rights) ||
        agreed.pinA.size() != kPinSize || agreed.pinB.size() != kPinSize || agreed.pinA == agreed.pinB)
        return false;

    state_ = std::make_unique<State>();
    State& s = *state_;
    s.viewer = viewer;
    s.records.emplace(InnerRecordPolicy{viewer, agreed.desktop, agreed.deltaV2, agreed.inputV1, agreed.rights});

    QByteArray identity = kIdentityLabel + agreed.sessionId.toLatin1() + '|' + agreed.idA.toLatin1() + '|' +
                          agreed.idB.toLatin1() + '|' + QByteArray::number(agreed.rights) + '|' + agreed.pinA.toHex() +
                          '|' + agreed.pinB.toHex();
    for (auto const& [enabled, name] : {std::pair{agreed.desktop, "|desktop-v1"},
                                        std::pair{agreed.deltaV1, "|delta-v1"}, std::pair{agreed.deltaV2, "|delta-v2"},
                                        std::pair{agreed.h264V1, "|h264-v1"}, std::pair{agreed.inputV1, "|input-v1"}}) {
        if (enabled)
            identity += name;
    }
    s.pskIdentity = QCryptographicHash::hash(identity, QCryptographicHash::Sha256);

    if (!s.setUp(key)) {
        s.fail(QStringLiteral("inner channel set-up failed"));
        return false;
    }
    s.configured = true;
    return true;
}

bool InnerTls::feed(QByteArray const& wire)
{
    if (!state_ || !state_->usable())
        return false;
    State& s = *state_;
    if (wire.isEmpty() || wire.size() > kBufferLimit - s.pendingInbound()) {
        s.fail(wire.isEmpty() ? QStringLiteral("empty carrier message")
                              : QStringLiteral("inner channel input overflow"));
        return false;
    }
    if (s.inboundRead > 0) {
        s.inbound.remove(0, s.inboundRead);
        s.inboundRead = 0;
    }
    s.inbound.append(wire);
    return true;
}

bool InnerTls::pump()
{
    if (!state_ || !state_->usable())
        return false;
    State& s = *state_;
    if (s.established)
        return true;
    // mbedtls_ssl_handshake runs every step it can: stepping once per call would stall, since
    // the client's first step writes nothing and no carrier bytes would ever arrive.
    qsizetype const sentBefore = s.outbound.size();
    int const status = mbedtls_ssl_handshake(&s.ssl);
    if (status == MBEDTLS_ERR_SSL_WANT_READ || status == MBEDTLS_ERR_SSL_WANT_WRITE)
        return true;
    if (status != 0) {
        // Keep the fatal alert mbedtls wrote in this call, so the peer learns of the failure
        // instead of waiting for a reply that never comes.
        QByteArray const alert = s.outbound.sliced(std::min(sentBefore, s.outbound.size()));
        s.fail(QStringLiteral("inner handshake failed (-0x%1)").arg(-status, 4, 16, QLatin1Char('0')));
        s.outbound = alert;
        return false;
    }
    if (QByteArrayView(mbedtls_ssl_get_version(&s.ssl)) != QByteArrayView(kExpectedVersion) ||
        QByteArrayView(mbedtls_ssl_get_ciphersuite(&s.ssl)) != QByteArrayView(kExpectedSuite)) {
        s.fail(QStringLiteral("unexpected inner protocol version or suite"));
        return false;
    }
    s.established = true;
    return true;
}

QByteArray InnerTls::takeWire()
{
    if (!state_)
        return {};
    return std::exchange(state_->outbound, QByteArray());
}

bool InnerTls::sendDesktopChunk(QByteArrayView payload, int flags)
{
    if (!state_ || !state_->open() || !state_->records->policy().desktop ||
        state_->outbound.size() > kSendPendingLimit)
        return false;
    State& s = *state_;
    QString reason;
    if (!s.records->buildDesktopRecord(payload, flags, s.record, reason))
        return false;
    bool const written = s.writeWhole(s.record);
    zeroize(s.record.data(), std::size_t(s.record.size()));
    s.record.resize(0);
    if (written)
        s.records->recordSent();
    return written;
}

bool InnerTls::receiveDesktopChunk(QByteArray& payload, int& flags)
{
    if (!state_ || !state_->open() || !state_->records->policy().desktop)
        return false;
    QString reason;
    auto const result = state_->records->receiveDesktop(state_->plainSource(), payload, flags, reason);
    return state_->settle(result, reason);
}

bool InnerTls::receiveMarker(int& kind, unsigned int& sequence)
{
    if (!state_ || !state_->open() || state_->records->policy().desktop)
        return false;
    QString reason;
    auto const result = state_->records->receiveMarker(state_->plainSource(), kind, sequence, reason);
    return state_->settle(result, reason);
}

bool InnerTls::ready() const { return state_ && state_->open(); }

bool InnerTls::failed() const { return state_ && state_->hasFailed; }

QString InnerTls::protocolVersion() const
{
    return ready() ? QString::fromLatin1(mbedtls_ssl_get_version(&state_->ssl)) : QString();
}

QString InnerTls::cipherSuite() const
{
    return ready() ? QString::fromLatin1(mbedtls_ssl_get_ciphersuite(&state_->ssl)) : QString();
}

QString InnerTls::failureReason() const { return state_ ? state_->failure : QString(); }

bool InnerTls::writeRawForTesting(QByteArray const& plaintext)
{
    return state_ && state_->open() && !plaintext.isEmpty() && state_->writeWhole(plaintext);
}

} // namespace krv
