// Real H.264 streams for the decoder tests and benchmarks, made at run time with libx264 through
// libavcodec: each picture becomes one access unit with rising sequence and timestamp, keyframes
// carrying their parameter sets, no B-frames (pictures come back in feed order).
#pragma once

#include "media/video_access_unit.h"

#include <QSize>

#include <cstdint>
#include <memory>

namespace krv::test {

class H264TestEncoder {
public:
    enum class Profile { baseline, main };

    H264TestEncoder(QSize size, Profile profile, int keyframeInterval = 30);
    ~H264TestEncoder();
    H264TestEncoder(H264TestEncoder const&) = delete;
    H264TestEncoder& operator=(H264TestEncoder const&) = delete;

    // False when libavcodec has no libx264 encoder or it did not open.
    bool ok() const;
    // One access unit for a picture whose left part (x < split) has luma `left`, the rest luma
    // `right`, chroma 128 everywhere; an empty unit on failure. `detail` adds a moving pattern in
    // the middle so that successive pictures differ.
    H264Frame encode(std::uint8_t left, std::uint8_t right, int split, int detail = -1);

    static constexpr qint64 kFrameTime = 333333; // 100 ns units

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace krv::test
