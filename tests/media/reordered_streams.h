// The streams that the decoder and decode-thread tests run to show B-frames: Main profile,
// numbered pictures, a keyframe every 12 pictures, with 0 to 3 B-frames, fed either from the
// first keyframe or from a later one, as a viewer that joins or resyncs meets them.
#pragma once

#include "tests/media/h264_test_encoder.h"

#include <QtTest>

#include <vector>

namespace krv::test {

inline constexpr QSize kReorderedStreamSize(320, 240);
inline constexpr int kReorderedStreamPictures = 40;

// Columns "bFrames" (int) and "joinLater" (bool), one row for each stream.
inline void addReorderedStreamRows()
{
    QTest::addColumn<int>("bFrames");
    QTest::addColumn<bool>("joinLater");
    for (int bFrames : {0, 1, 2, 3}) {
        QByteArray const name = QByteArray::number(bFrames) + " B-frames";
        QTest::newRow((name + ", from the first keyframe").constData()) << bFrames << false;
        QTest::newRow((name + ", joined at a later keyframe").constData()) << bFrames << true;
    }
}

// The whole stream; empty when libx264 is missing.
inline std::vector<H264TestEncoder::Coded> reorderedStream(int bFrames)
{
    H264TestEncoder encoder({kReorderedStreamSize, H264TestEncoder::Profile::main, 12, bFrames});
    if (!encoder.ok())
        return {};
    return encoder.stream(kReorderedStreamPictures, numberedPicture());
}

// Where feeding starts: the first unit, or the second keyframe.
inline std::size_t firstFedUnit(std::vector<H264TestEncoder::Coded> const& units, bool joinLater)
{
    std::size_t first = 0;
    if (joinLater)
        for (first = 1; first < units.size() && !units[first].unit.keyframe; ++first) {}
    return first;
}

} // namespace krv::test
