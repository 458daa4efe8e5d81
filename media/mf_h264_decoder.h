// The viewer's H.264 decoder. For now only the capability probe that device enrollment uses
// to decide whether this device announces H.264 reception.
#pragma once

namespace krv {

class MfH264Decoder {
public:
    // Opens a temporary decoder for 1280x720 without GPU output and reports whether that
    // succeeded; the decoder is released before the call returns. Safe on any thread.
    static bool available();
};

} // namespace krv
