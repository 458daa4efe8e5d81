#include "security/session_pake.h"

#include "core/identifiers.h"
#include "core/secure_bytes.h"
#include "core/session_rights.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecjpake.h>
#include <mbedtls/entropy.h>
#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

#include <array>

// This header of mbedtls 3.6 lacks its C++ linkage guard.
extern "C" {
#include <mbedtls/constant_time.h>
}

namespace krv {

namespace {

constexpr char kContextLabel[] = "Korvane-jpake-v1|";
constexpr char kConfirmInfo[] = "Korvane-jpake-confirm-v1";
constexpr char kTransportRootInfo[] = "Korvane-jpake-transport-root-v1";
constexpr char kTransportKeyLabel[] = "|Korvane-inner-tls13-v1|";
constexpr char kDrbgLabel[] = "Korvane-jpake-drbg01";
static_assert(sizeof(kDrbgLabel) - 1 == 20, "the DRBG personalisation label is 20 bytes");

constexpr std::size_t kSecretSize = 32;
constexpr std::size_t kPremasterSize = 32;
constexpr qsizetype kConfirmKeySize = 64;
constexpr qsizetype kTransportRootSize = 32;
constexpr qsizetype kConfirmHalf = kConfirmKeySize / 2;

unsigned char const* bytesOf(QByteArrayView data) { return reinterpret_cast<unsigned char const*>(data.data()); }
unsigned char* bytesOf(QByteArray& data) { return reinterpret_cast<unsigned char*>(data.data()); }

mbedtls_md_info_t const* sha256() { return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256); }

// HKDF-SHA-256 into a fresh buffer of `size` bytes; empty on error.
QByteArray hkdf(QByteArrayView salt, QByteArrayView input, QByteArrayView info, qsizetype size)
{
    QByteArray out(size, '\0');
    int const status = mbedtls_hkdf(sha256(), salt.isEmpty() ? nullptr : bytesOf(salt), std::size_t(salt.size()),
                                    bytesOf(input), std::size_t(input.size()), bytesOf(info),
                                    std::size_t(info.size()), bytesOf(out), std::size_t(out.size()));
    if (status != 0)
        wipeBytes(out);
    return out;
}

} // namespace

struct SessionPake::State {
    mbedtls_ecjpake_context jpake;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;

    QByteArray context;
    QByteArray initiatorOne;
    QByteArray receiverOne;
    QByteArray initiatorTwo;
    QByteArray receiverTwo;
    QByteArray confirmKey;
    QByteArray transportRoot;
    int rights = 0;
    bool initiator = false;
    bool begun = false;
    bool ownOneWritten = false;
    bool peerOneRead = false;
    bool ownTwoWritten = false;
    bool peerTwoRead = false;
    bool derived = false;
    bool confirmed = false;
    bool peerVerified = false;
    bool keyTaken = false;
    bool hasFailed = false;

    State()
    {
        mbedtls_ecjpake_init(&jpake);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
    }
    ~State()
    {
        wipeKeys();
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
        mbedtls_ecjpake_free(&jpake);
    }
    State(State const&) = delete;
    State& operator=(State const&) = delete;

    void wipeKeys()
    {
        wipeBytes(confirmKey);
        wipeBytes(transportRoot);
    }

    void fail()
    {
        hasFailed = true;
        wipeKeys();
    }

    bool setUp(QByteArray const& password)
    {
        if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, reinterpret_cast<unsigned char const*>(kDrbgLabel),
                                  sizeof(kDrbgLabel) - 1) != 0) {
            fail();
            return false;
        }
        std::array<unsigned char, kSecretSize> secret{};
        mbedtls_sha256_context hash;
        mbedtls_sha256_init(&hash);
        bool hashed = mbedtls_sha256_starts(&hash, 0) == 0 &&
                      mbedtls_sha256_update(&hash, bytesOf(context), std::size_t(context.size())) == 0 &&
                      mbedtls_sha256_update(&hash, bytesOf(password), std::size_t(password.size())) == 0 &&
                      mbedtls_sha256_finish(&hash, secret.data()) == 0;
        mbedtls_sha256_free(&hash);
        hashed = hashed && mbedtls_ecjpake_setup(&jpake, initiator ? MBEDTLS_ECJPAKE_CLIENT : MBEDTLS_ECJPAKE_SERVER,
                                                 MBEDTLS_MD_SHA256, MBEDTLS_ECP_DP_SECP256R1, secret.data(),
                                                 secret.size()) == 0;
        zeroize(secret.data(), secret.size());
        if (!hashed)
            fail();
        begun = hashed;
        return begun;
    }

    using Writer = int (*)(mbedtls_ecjpake_context*, unsigned char*, std::size_t, std::size_t*,
                           int (*)(void*, unsigned char*, std::size_t), void*);
    using Reader = int (*)(mbedtls_ecjpake_context*, unsigned char const*, std::size_t);

    QByteArray writeRound(Writer writer, QByteArray& initiatorSlot, QByteArray& receiverSlot)
    {
        QByteArray message(kMaxMessageSize, '\0');
        std::size_t length = 0;
        if (writer(&jpake, bytesOf(message), std::size_t(message.size()), &length, mbedtls_ctr_drbg_random,
                   &drbg) != 0 ||
            length == 0 || length > std::size_t(kMaxMessageSize)) {
            fail();
            return {};
        }
        message.truncate(qsizetype(length));
        (initiator ? initiatorSlot : receiverSlot) = message;
        return message;
    }

    bool readRound(Reader reader, QByteArray const& message, QByteArray& initiatorSlot, QByteArray& receiverSlot)
    {
        if (reader(&jpake, bytesOf(message), std::size_t(message.size())) != 0) {
            fail();
            return false;
        }
        (initiator ? receiverSlot : initiatorSlot) = message;
        return true;
    }

    // Premaster, transcript hash and both keys, once; later calls report the outcome.
    bool derive()
    {
        if (!ownTwoWritten || !peerTwoRead || hasFailed)
            return false;
        if (derived)
            return true;
        std::array<unsigned char, kPremasterSize> premaster{};
        std::size_t length = 0;
        if (mbedtls_ecjpake_derive_secret(&jpake, premaster.data(), premaster.size(), &length,
                                          mbedtls_ctr_drbg_random, &drbg) != 0 ||
            length != kPremasterSize) {
            zeroize(premaster.data(), premaster.size());
            fail();
            return false;
        }
        QByteArray transcript = context;
        for (QByteArray const* message : {&initiatorOne, &receiverOne, &initiatorTwo, &receiverTwo})
            transcript += QByteArray::number(message->size()) + ':' + *message;
        std::array<unsigned char, 32> th{};
        bool const hashed = mbedtls_sha256(bytesOf(transcript), std::size_t(transcript.size()), th.data(), 0) == 0;
        QByteArrayView const salt(reinterpret_cast<char const*>(th.data()), qsizetype(th.size()));
        QByteArrayView const input(reinterpret_cast<char const*>(premaster.data()), qsizetype(premaster.size()));
        if (hashed) {
            confirmKey = hkdf(salt, input, kConfirmInfo, kConfirmKeySize);
            transportRoot = hkdf(salt, input, kTransportRootInfo, kTransportRootSize);
        }
        zeroize(premaster.data(), premaster.size());
        if (!hashed || confirmKey.isEmpty() || transportRoot.isEmpty()) {
            fail();
            return false;
        }
        derived = true;
        return true;
    }

    // HMAC tag of one role over the context; empty (and failed) on an mbedtls error.
    QByteArray tag(bool ofInitiator)
    {
        if (hasFailed || !derived)
            return {};
        QByteArray const message = context + (ofInitiator ? "|initiator" : "|receiver");
        QByteArray out(kTagSize, '\0');
        int const status = mbedtls_md_hmac(sha256(), bytesOf(confirmKey) + (ofInitiator ? 0 : kConfirmHalf),
                                           std::size_t(kConfirmHalf), bytesOf(message), std::size_t(message.size()),
                                           bytesOf(out));
        if (status != 0) {
            wipeBytes(out);
            fail();
        }
        return out;
    }
};

SessionPake::SessionPake() = default;
SessionPake::~SessionPake() = default;

bool SessionPake::begin(bool initiator, QByteArray const& password, QString const& session, QString const& idA,
                        QString const& idB, int rights)
{
    if (state_ || password.size() < kMinPasswordSize || password.size() > kMaxPasswordSize || idA == idB ||
        !isDeviceId(idA) || !isDeviceId(idB) || !isSessionId(session))
        return false;
    state_ = std::make_unique<State>();
    State& s = *state_;
    s.initiator = initiator;
    s.rights = rights;
    s.context = kContextLabel + session.toLatin1() + '|' + idA.toLatin1() + '|' + idB.toLatin1() + '|';
    if (rights != 0) {
        if (!isSessionRights(rights)) {
            // The object stays unusable: begin refuses a second call and nothing else is begun.
            s.hasFailed = true;
            return false;
        }
        s.context += "rights=" + QByteArray::number(rights) + '|';
    }
    return s.setUp(password);
}

QByteArray SessionPake::roundOne()
{
    if (!state_ || !state_->begun || state_->hasFailed || state_->ownOneWritten)
        return {};
    QByteArray message = state_->writeRound(mbedtls_ecjpake_write_round_one, state_->initiatorOne,
                                            state_->receiverOne);
    state_->ownOneWritten = !message.isEmpty();
    return message;
}

bool SessionPake::readOne(QByteArray const& message)
{
    if (!state_ || !state_->begun || state_->hasFailed || state_->peerOneRead || message.isEmpty() ||
        message.size() > kMaxMessageSize)
        return false;
    state_->peerOneRead =
        state_->readRound(mbedtls_ecjpake_read_round_one, message, state_->initiatorOne, state_->receiverOne);
    return state_->peerOneRead;
}

QByteArray SessionPake::roundTwo()
{
    if (!state_ || state_->hasFailed || !state_->ownOneWritten || !state_->peerOneRead || state_->ownTwoWritten)
        return {};
    QByteArray message = state_->writeRound(mbedtls_ecjpake_write_round_two, state_->initiatorTwo,
                                            state_->receiverTwo);
    state_->ownTwoWritten = !message.isEmpty();
    return message;
}

bool SessionPake::readTwo(QByteArray const& message)
{
    if (!state_ || state_->hasFailed || !state_->ownOneWritten || !state_->peerOneRead || state_->peerTwoRead ||
        message.isEmpty() || message.size() > kMaxMessageSize)
        return false;
    state_->peerTwoRead =
        state_->readRound(mbedtls_ecjpake_read_round_two, message, state_->initiatorTwo, state_->receiverTwo);
    return state_->peerTwoRead;
}

QByteArray SessionPake::confirmation()
{
    if (!state_ || state_->confirmed || !state_->derive() || (!state_->initiator && !state_->peerVerified))
        return {};
    QByteArray own = state_->tag(state_->initiator);
    state_->confirmed = !own.isEmpty();
    return own;
}

bool SessionPake::verify(QByteArray const& tag)
{
    if (!state_ || state_->peerVerified || tag.size() != kTagSize || !state_->derive() ||
        (state_->initiator && !state_->confirmed))
        return false;
    QByteArray expected = state_->tag(!state_->initiator);
    if (expected.isEmpty())
        return false;
    bool const match = mbedtls_ct_memcmp(expected.constData(), tag.constData(), std::size_t(kTagSize)) == 0;
    wipeBytes(expected);
    if (!match) {
        state_->fail();
        return false;
    }
    state_->peerVerified = true;
    return true;
}

QByteArray SessionPake::takeTransportKey(int rights, QByteArray const& pinA, QByteArray const& pinB)
{
    if (!state_)
        return {};
    State& s = *state_;
    if (s.hasFailed || s.keyTaken || !s.confirmed || !s.peerVerified || s.transportRoot.size() != kTransportRootSize ||
        s.rights == 0 || !isSessionRights(rights) || (rights & ~s.rights) != 0 || pinA.size() != kPinSize ||
        pinB.size() != kPinSize || pinA == pinB)
        return {};
    s.keyTaken = true;
    QByteArray const info = s.context + kTransportKeyLabel + QByteArray::number(rights) + '|' + pinA.toHex() + '|' +
                            pinB.toHex();
    QByteArray key = hkdf({}, s.transportRoot, info, kTransportKeySize);
    s.wipeKeys();
    if (key.isEmpty())
        s.hasFailed = true;
    return key;
}

bool SessionPake::failed() const { return state_ && state_->hasFailed; }

} // namespace krv
