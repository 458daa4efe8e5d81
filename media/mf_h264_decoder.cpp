#include "media/mf_h264_decoder.h"

#include "platform/h264_probe.h"

namespace krv {
namespace {

constexpr int kProbeWidth = 1280;
constexpr int kProbeHeight = 720;

} // namespace

bool MfH264Decoder::available() { return probeH264Decoder(kProbeWidth, kProbeHeight); }

} // namespace krv
