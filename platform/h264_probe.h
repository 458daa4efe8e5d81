// Probe of the system's H.264 decoder: whether one opens for a given picture size. Keeps the
// codec library's headers out of the system's own code.
#pragma once

namespace krv {

// Opens a software H.264 decoder for width x height, closes it again and reports whether the
// open succeeded. Thread-safe; allocates nothing that outlives the call.
bool probeH264Decoder(int width, int height);

} // namespace krv
