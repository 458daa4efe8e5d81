// Real H.264 streams for the decoder tests and benchmarks, made at run time with libx264 through
// libavcodec. Units come out in coding order with rising sequence and timestamp, keyframes
// carrying their parameter sets. With B-frames the encoder holds pictures back, and the units'
// pictures are no longer in the order they were coded: each unit says which picture it holds.
#pragma once

#include "media/video_access_unit.h"

#include <QImage>
#include <QSize>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace krv::test {

class H264TestEncoder {
public:
    enum class Profile { baseline, main };

    struct Settings {
        QSize size;
        Profile profile = Profile::baseline;
        int keyframeInterval = 30;
        int bFrames = 0;
        int qp = 12; // near lossless: flat areas decode to their exact colour
    };

    // One 4:2:0 picture to paint: the luma plane and the two half-size chroma planes.
    struct Picture {
        std::uint8_t* planes[3];
        int pitches[3];
        QSize size;
        int number; // 0 for the first picture given to the encoder
    };
    using Painter = std::function<void(Picture&)>;

    // A unit and the number of the picture it codes.
    struct Coded {
        H264Frame unit;
        int picture = -1;
    };

    explicit H264TestEncoder(Settings const& settings);
    H264TestEncoder(QSize size, Profile profile, int keyframeInterval = 30);
    ~H264TestEncoder();
    H264TestEncoder(H264TestEncoder const&) = delete;
    H264TestEncoder& operator=(H264TestEncoder const&) = delete;

    // False when libavcodec has no libx264 encoder or it did not open.
    bool ok() const;
    // Codes one more picture and returns the units that are ready: none while the encoder
    // holds pictures back for B-frames, one or more later. Empty also on failure (see ok()).
    std::vector<Coded> encode(Painter const& paint);
    // The units of the pictures still held back; the encoder takes no picture afterwards.
    std::vector<Coded> finish();
    // Without B-frames: the unit of a picture painted by splitPicture(), or an empty unit on
    // failure.
    H264Frame encode(std::uint8_t left, std::uint8_t right, int split, int detail = -1);
    // A whole stream of `pictures` pictures, finished.
    std::vector<Coded> stream(int pictures, Painter const& paint);

    static constexpr qint64 kFrameTime = 333333; // 100 ns units

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Luma `left` left of x = split and `right` from there, chroma 128 everywhere; with `detail` >= 0
// a small square moves through the middle so that successive pictures differ.
H264TestEncoder::Painter splitPicture(std::uint8_t left, std::uint8_t right, int split, int detail = -1);

// Grey pictures that carry their own number in a row of black and white squares along the top
// edge (see pictureNumberOf), with a square moving below them.
H264TestEncoder::Painter numberedPicture();
// The number a picture of numberedPicture() carries, read back from its decoded RGB image; -1
// when the squares are not clearly black and white.
int pictureNumberOf(QImage const& image);

// Pictures with texture everywhere, in colour, that pan and carry a moving shape: the decoder
// has real residuals and motion to work through, as with camera or scrolled content.
H264TestEncoder::Painter texturedPicture();

} // namespace krv::test
