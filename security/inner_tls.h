// The end-to-end channel between viewer and host: TLS 1.3 with the transport key as external
// PSK over in-memory buffers, carrying the session's desktop records and markers by its rules.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>

namespace krv {

// What both ends of a session agreed, all bound into the channel's identity: a peer that agreed
// anything else cannot complete the handshake.
struct InnerTlsSession {
    QString sessionId;
    QString idA;     // the viewer's id
    QString idB;     // the host's id
    QByteArray pinA; // the viewer key's pin
    QByteArray pinB; // the host key's pin
    int rights = 0;  // odd, 1..15
    // The session's negotiated features.
    bool desktop = false;
    bool deltaV1 = false;
    bool deltaV2 = false;
    bool h264V1 = false;
    bool inputV1 = false;
};

// The owner feeds every carrier message in, calls pump, sends takeWire on the carrier, and
// while ready drains records with receiveDesktopChunk (receiveMarker when desktop records are
// off) until it returns false, sending takeWire again after each write. The viewer is the TLS
// client, the host the TLS server. A failure is terminal; the owner polls failed().
class InnerTls {
public:
    static constexpr qsizetype kKeySize = 32;
    static constexpr qsizetype kPinSize = 32;
    // Carrier bytes held each way.
    static constexpr qsizetype kBufferLimit = 65536;
    // A desktop record is written only while at most this much is pending in the outbound
    // buffer, which leaves room for one whole record of the largest size.
    static constexpr qsizetype kSendPendingLimit = 55536;

    InnerTls();
    ~InnerTls();
    InnerTls(InnerTls const&) = delete;
    InnerTls& operator=(InnerTls const&) = delete;

    // The key copy is wiped on every path, so pass it with std::move.
    [[nodiscard]] bool begin(bool viewer, QByteArray key, InnerTlsSession const& agreed);

    // Appends received carrier bytes; an empty input or an overflow fails the channel.
    [[nodiscard]] bool feed(QByteArray const& wire);
    // Drives the handshake as far as the buffered bytes allow; true while running or done.
    [[nodiscard]] bool pump();
    // All bytes waiting to go out on the carrier.
    QByteArray takeWire();

    // Writes one "KVF1" record; a refusal (role, feature, rights, size, back-pressure) returns
    // false and leaves the channel as it was.
    [[nodiscard]] bool sendDesktopChunk(QByteArrayView payload, int flags);
    // Reads one whole "KVF1" record; false while incomplete. A record that breaks the rules
    // fails the channel. `payload` keeps its storage when no one else shares it.
    [[nodiscard]] bool receiveDesktopChunk(QByteArray& payload, int& flags);
    // Reads one "KVS6" marker (only while desktop records are off).
    [[nodiscard]] bool receiveMarker(int& kind, unsigned int& sequence);

    [[nodiscard]] bool ready() const;
    [[nodiscard]] bool failed() const;
    // The negotiated protocol version and cipher suite as mbedtls names them, once ready.
    QString protocolVersion() const;
    QString cipherSuite() const;
    // Why the channel failed (English, for the log); empty while it has not.
    QString failureReason() const;

    // Writes `plaintext` as one TLS write without any record rule or sequence, so tests can
    // present a peer that breaks the rules. Never used by the system itself.
    [[nodiscard]] bool writeRawForTesting(QByteArray const& plaintext);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace krv
