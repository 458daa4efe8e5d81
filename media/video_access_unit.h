// One H.264 access unit as the viewer receives it: the "KVV1" record, the strict check every
// unit passes down to its sequence parameter set, and the order in which units may be decoded.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QSize>
#include <QtGlobal>

namespace krv {

struct H264Frame {
    QByteArray data; // Annex-B: a start code before each NAL unit
    quint64 sequence = 0;
    qint64 timestamp = 0; // 100 ns units
    bool keyframe = false;
    QSize size;
};

namespace h264 {

constexpr QByteArrayView kMagic("KVV1");
constexpr int kMinSide = 2;
constexpr int kMaxWidth = 1920;
constexpr int kMaxHeight = 1080;
constexpr qsizetype kRecordHeaderBytes = 25;
constexpr qsizetype kMinDataBytes = 5;
constexpr qsizetype kMaxRecordBytes = 524288;
constexpr qsizetype kMaxDataBytes = kMaxRecordBytes - kRecordHeaderBytes;
constexpr qsizetype kMinRecordBytes = kRecordHeaderBytes + kMinDataBytes;

// NAL unit types the checks look at.
constexpr int kNalSlice = 1;
constexpr int kNalIdrSlice = 5;
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;

// The picture sizes a unit and the decoder accept: 2..1920 x 2..1080, both even.
constexpr bool sizeWithinBounds(QSize size)
{
    return size.width() >= kMinSide && size.width() <= kMaxWidth && size.height() >= kMinSide &&
           size.height() <= kMaxHeight && size.width() % 2 == 0 && size.height() % 2 == 0;
}

} // namespace h264

// The record of a valid frame, or an empty array.
QByteArray packH264(H264Frame const& frame);
// Fills `frame` only when the record is well formed and the frame it carries is valid.
bool unpackH264(QByteArray const& record, H264Frame& frame);
// The check packH264 applies, for callers that need the verdict without building the record.
bool validH264Frame(H264Frame const& frame);

enum class ReceiveVerdict : int {
    rejected = 0,
    accepted = 1,
    keyframeNeeded = 2,
};

// Which received units may be decoded now: sequence and timestamp must rise, and a gap, a size
// change or a fresh start waits for a keyframe that flushes the decoder.
struct H264ReceiveOrder {
    quint64 lastSequence = 0;
    qint64 lastTimestamp = -1;
    QSize size = QSize(-1, -1);
    bool needKeyframe = true;

    // `resetDecoder` may be null; when given it tells whether the decoder must be flushed first.
    ReceiveVerdict accept(H264Frame const& frame, bool* resetDecoder);
};

} // namespace krv
