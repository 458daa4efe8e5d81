// The records carried inside the inner TLS channel ("KVF1" desktop records, "KVS6" markers)
// and the rules by which each side may send and accept them, apart from TLS itself.
#pragma once

#include "security/desktop_chunks.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>

namespace krv {

// What one end may send and accept, fixed when the channel is set up.
struct InnerRecordPolicy {
    bool viewer = false;
    bool desktop = false;
    bool keyframeRequests = false;
    bool input = false;
    int rights = 0;
};

// The sequence state and the record being assembled for one end of the channel.
class InnerTlsRecords {
public:
    static constexpr char kDesktopMagic[] = "KVF1";
    static constexpr char kMarkerMagic[] = "KVS6";
    static constexpr qsizetype kHeaderSize = 11;
    static constexpr qsizetype kMarkerSize = 9;
    // Largest count asked of the decrypted stream in one read.
    static constexpr qsizetype kReadBlock = 8192;

    // A reader of decrypted bytes: returns the count it put into the buffer (1..maximum),
    // kPending when none are available yet, or kFailed when the stream broke or closed.
    static constexpr qsizetype kPending = -1;
    static constexpr qsizetype kFailed = -2;
    using Source = std::function<qsizetype(char* buffer, qsizetype maximum)>;

    enum class [[nodiscard]] Result { Complete, Pending, Failed };

    explicit InnerTlsRecords(InnerRecordPolicy policy);
    ~InnerTlsRecords();
    InnerTlsRecords(InnerTlsRecords const&) = delete;
    InnerTlsRecords& operator=(InnerTlsRecords const&) = delete;

    InnerRecordPolicy const& policy() const { return policy_; }
    std::uint32_t sendSequence() const { return sendSequence_; }
    std::uint32_t receiveSequence() const { return receiveSequence_; }

    // The next "KVF1" record for `payload` when this side may send it, else false with the
    // reason and nothing changed. The sequence advances only with recordSent.
    [[nodiscard]] bool buildDesktopRecord(QByteArrayView payload, int flags, QByteArray& record, QString& reason) const;
    void recordSent() { ++sendSequence_; }

    // Assembles one "KVF1" record from `source`: Complete delivers it, Pending keeps what has
    // arrived, Failed means a read error or a broken rule (reason set).
    Result receiveDesktop(Source const& source, QByteArray& payload, int& flags, QString& reason);
    // The same for one "KVS6" marker.
    Result receiveMarker(Source const& source, int& kind, unsigned int& sequence, QString& reason);

    // Zeroes the record being assembled.
    void wipe();

private:
    Result fill(Source const& source, qsizetype target, QString& reason);
    [[nodiscard]] bool acceptHeader(std::uint8_t flags, std::uint16_t length, QString& reason) const;
    [[nodiscard]] bool acceptSequence(std::uint32_t sequence, QString& reason) const;
    [[nodiscard]] bool acceptViewerPayload(QByteArrayView payload) const;
    [[nodiscard]] bool inputAllowed() const;
    QByteArrayView plain() const { return QByteArrayView(plain_.data(), plainSize_); }

    InnerRecordPolicy policy_;
    std::uint32_t sendSequence_ = 0;
    std::uint32_t receiveSequence_ = 0;
    // Fixed storage, so that no copy of decrypted bytes is left behind by a reallocation.
    std::array<char, kHeaderSize + kDesktopFragmentSize> plain_{};
    qsizetype plainSize_ = 0;
};

} // namespace krv
