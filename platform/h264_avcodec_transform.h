// The H.264 decoder transform of this machine: libavcodec's software decoder.
#pragma once

#include "platform/h264_transform.h"

#include <memory>

namespace krv {

// An activate for libavcodec's H.264 decoder, or null when the library has none.
std::shared_ptr<TransformActivate> createAvcodecH264Activate();

} // namespace krv
