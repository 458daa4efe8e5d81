// The viewer's H.264 decoder: feeds checked access units to the platform's decoder transform and
// turns the NV12 pictures it returns into 32-bit RGB images. One thread at a time uses a decoder.
#pragma once

#include "media/video_access_unit.h"

#include <QImage>
#include <QList>
#include <QSize>
#include <QString>
#include <QtGlobal>

#include <memory>

namespace krv {

struct DecodedVideo {
    QImage image; // 32-bit RGB, opaque
    qint64 timestamp = 0;
};

class MfH264Decoder {
public:
    MfH264Decoder();
    ~MfH264Decoder();
    MfH264Decoder(MfH264Decoder const&) = delete;
    MfH264Decoder& operator=(MfH264Decoder const&) = delete;

    // Closes whatever was open and sets the decoder up for units of exactly `size`.
    bool open(QSize size, bool gpu);
    // Feeds one unit and collects every picture the decoder returns now. On failure `out` is
    // empty and the decoder stays open.
    bool submit(H264Frame const& frame, QList<DecodedVideo>& out);
    void close();
    // The failed step followed by " 0x" and its status in lower-case hex, or empty.
    QString error() const;
    bool gpuOutput() const;

    // Opens a decoder for 1280x720 without GPU output and reports whether that succeeded; the
    // decoder is released before the call returns. Safe on any thread whose COM apartment is
    // free or multithreaded.
    static bool available();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace krv
