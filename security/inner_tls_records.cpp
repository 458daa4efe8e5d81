#include "security/inner_tls_records.h"

#include "core/byte_stream.h"
#include "core/secure_bytes.h"
#include "core/session_rights.h"
#include "input/remote_input.h"

#include <cstring>
#include <limits>

namespace krv {

namespace {

constexpr std::uint32_t kLastSequence = std::numeric_limits<std::uint32_t>::max();
constexpr int kMarkerToViewer = 1;
constexpr int kMarkerToHost = 2;
constexpr int kMarkerClipboard = 4;
constexpr int kMarkerFiles = 8;

[[nodiscard]] bool isKeyframeRequest(QByteArrayView payload) { return payload == kKeyframeRequest; }

[[nodiscard]] bool isInputRecord(QByteArrayView payload)
{
    RemoteInput event;
    return RemoteInput::unpack(payload, event);
}

} // namespace

InnerTlsRecords::InnerTlsRecords(InnerRecordPolicy policy) : policy_(policy) {}

InnerTlsRecords::~InnerTlsRecords() { wipe(); }

void InnerTlsRecords::wipe()
{
    zeroize(plain_.data(), plain_.size());
    plainSize_ = 0;
}

bool InnerTlsRecords::inputAllowed() const { return policy_.input && (policy_.rights & kControlRight) != 0; }

bool InnerTlsRecords::acceptViewerPayload(QByteArrayView payload) const
{
    if (isKeyframeRequest(payload))
        return policy_.keyframeRequests;
    return inputAllowed() && isInputRecord(payload);
}

bool InnerTlsRecords::buildDesktopRecord(QByteArrayView payload, int flags, QByteArray& record, QString& reason) const
{
    if ((policy_.rights & kViewRight) == 0) {
        reason = QStringLiteral("view right missing");
        return false;
    }
    if (policy_.viewer) {
        if (flags != kWholeFragment || !acceptViewerPayload(payload)) {
            reason = QStringLiteral("record not allowed from the viewer");
            return false;
        }
    } else if (payload.isEmpty() || payload.size() > kDesktopFragmentSize || flags < 0 || flags > kWholeFragment) {
        reason = QStringLiteral("invalid desktop record");
        return false;
    }
    if (sendSequence_ == kLastSequence) {
        reason = QStringLiteral("send sequence exhausted");
        return false;
    }
    record.resize(0);
    record.reserve(kHeaderSize + payload.size());
    ByteWriter(record)
        .bytes(kDesktopMagic)
        .u8(std::uint8_t(flags))
        .u32(sendSequence_ + 1)
        .u16(std::uint16_t(payload.size()))
        .bytes(payload);
    return true;
}

InnerTlsRecords::Result InnerTlsRecords::fill(Source const& source, qsizetype target, QString& reason)
{
    while (plainSize_ < target) {
        qsizetype const wanted = std::min(target - plainSize_, kReadBlock);
        qsizetype const got = source(plain_.data() + plainSize_, wanted);
        if (got == kPending)
            return Result::Pending;
        if (got <= 0 || got > wanted) {
            reason = QStringLiteral("inner channel read failed");
            return Result::Failed;
        }
        plainSize_ += got;
    }
    return Result::Complete;
}

bool InnerTlsRecords::acceptSequence(std::uint32_t sequence, QString& reason) const
{
    if (receiveSequence_ == kLastSequence || sequence != receiveSequence_ + 1) {
        reason = QStringLiteral("record out of sequence");
        return false;
    }
    return true;
}

bool InnerTlsRecords::acceptHeader(std::uint8_t flags, std::uint16_t length, QString& reason) const
{
    // The host takes only whole keyframe requests and input records from the viewer.
    if (!policy_.viewer) {
        bool const keyframe = length == kKeyframeRequest.size() && policy_.keyframeRequests;
        bool const input = length == RemoteInput::kRecordSize && inputAllowed();
        if (flags != kWholeFragment || !(keyframe || input)) {
            reason = QStringLiteral("invalid viewer record");
            return false;
        }
    }
    if (length < 1 || length > kDesktopFragmentSize || flags > kWholeFragment) {
        reason = QStringLiteral("invalid desktop record");
        return false;
    }
    return true;
}

InnerTlsRecords::Result InnerTlsRecords::receiveDesktop(Source const& source, QByteArray& payload, int& flags,
                                                        QString& reason)
{
    Result result = fill(source, kHeaderSize, reason);
    if (result != Result::Complete)
        return result;

    ByteReader header(plain());
    std::uint8_t recordFlags = 0;
    std::uint32_t sequence = 0;
    std::uint16_t length = 0;
    // fill has put the whole header in place, so only a wrong magic fails these reads.
    if (!header.expect(kDesktopMagic) || !header.u8(recordFlags) || !header.u32(sequence) || !header.u16(length)) {
        reason = QStringLiteral("invalid desktop record");
        return Result::Failed;
    }
    if (!acceptHeader(recordFlags, length, reason) || !acceptSequence(sequence, reason))
        return Result::Failed;

    result = fill(source, kHeaderSize + length, reason);
    if (result != Result::Complete)
        return result;

    QByteArrayView body;
    ByteReader reader(plain());
    if (!reader.skip(kHeaderSize) || !reader.bytes(length, body)) {
        reason = QStringLiteral("invalid desktop record");
        return Result::Failed;
    }
    if (!policy_.viewer && !acceptViewerPayload(body)) {
        reason = QStringLiteral("invalid viewer record");
        return Result::Failed;
    }
    if (!payload.isDetached())
        payload = QByteArray(); // shared with a packet handed on: do not copy its bytes along
    payload.resize(body.size());
    std::memcpy(payload.data(), body.data(), std::size_t(body.size()));
    flags = recordFlags;
    receiveSequence_ = sequence;
    wipe();
    return Result::Complete;
}

InnerTlsRecords::Result InnerTlsRecords::receiveMarker(Source const& source, int& kind, unsigned int& sequence,
                                                       QString& reason)
{
    Result const result = fill(source, kMarkerSize, reason);
    if (result != Result::Complete)
        return result;

    ByteReader reader(plain());
    std::uint8_t markerKind = 0;
    std::uint32_t markerSequence = 0;
    bool const whole = reader.expect(kMarkerMagic) && reader.u8(markerKind) && reader.u32(markerSequence);
    wipe();

    bool allowed = false;
    switch (markerKind) {
    case kMarkerToViewer:
        allowed = policy_.viewer && (policy_.rights & kViewRight) != 0;
        break;
    case kMarkerToHost:
        allowed = !policy_.viewer && (policy_.rights & kControlRight) != 0;
        break;
    case kMarkerClipboard:
        allowed = (policy_.rights & kClipboardRight) != 0;
        break;
    case kMarkerFiles:
        allowed = (policy_.rights & kFilesRight) != 0;
        break;
    default:
        break;
    }
    if (!whole || !allowed) {
        reason = QStringLiteral("invalid marker");
        return Result::Failed;
    }
    if (!acceptSequence(markerSequence, reason))
        return Result::Failed;
    receiveSequence_ = markerSequence;
    kind = markerKind;
    sequence = markerSequence;
    return Result::Complete;
}

} // namespace krv
