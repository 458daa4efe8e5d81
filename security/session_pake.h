// The EC-JPAKE exchange (P-256, SHA-256) that turns a session password both ends know into
// confirmed key tags and the 32-byte transport key of the session's inner TLS channel.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace krv {

// The viewer (initiator) and the host (receiver) exchange six messages in this order:
// a1 = initiator roundOne, b1 = receiver roundOne, a2 = initiator roundTwo, b2 = receiver
// roundTwo, ac = initiator confirmation, bc = receiver confirmation. Every refusal is false or
// an empty result; after a failure (mbedtls error, wrong peer tag) every call refuses.
class SessionPake {
public:
    static constexpr qsizetype kMinPasswordSize = 1;
    static constexpr qsizetype kMaxPasswordSize = 256;
    static constexpr qsizetype kMaxMessageSize = 768;
    static constexpr qsizetype kTagSize = 32;
    static constexpr qsizetype kTransportKeySize = 32;
    static constexpr qsizetype kPinSize = 32;

    SessionPake();
    ~SessionPake();
    SessionPake(SessionPake const&) = delete;
    SessionPake& operator=(SessionPake const&) = delete;

    // idA is the viewer's device id and idB the host's, on both sides. rights is the offered
    // rights (odd, 1..15) or 0 when the session is not bound to rights; only a rights-bound
    // exchange can hand out a transport key.
    bool begin(bool initiator, QByteArray const& password, QString const& session, QString const& idA,
               QString const& idB, int rights);

    QByteArray roundOne();
    bool readOne(QByteArray const& message);
    QByteArray roundTwo();
    bool readTwo(QByteArray const& message);

    // The own 32-byte tag: the initiator sends it first, the receiver only after verify.
    QByteArray confirmation();
    // Checks the peer's tag in constant time; a mismatch ends the exchange.
    bool verify(QByteArray const& tag);

    // The 32-byte transport key, handed out once: rights is the agreed rights (a subset of
    // the begun rights), pinA the viewer's and pinB the host's 32-byte key pin.
    QByteArray takeTransportKey(int rights, QByteArray const& pinA, QByteArray const& pinB);

    // The exchange is dead; every operation refuses.
    bool failed() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace krv
