// What one desktop chunk is on either carrier of a session (the inner channel over the relay, the
// same channel over the direct carrier): its fragment flags, its largest size, and the viewer's
// keyframe request.
#pragma once

#include <QByteArrayView>

namespace krv {

// A desktop packet travels as fragments: the first flagged 1, the last 2; a packet in one
// fragment, and every viewer payload, carries both.
constexpr int kFirstFragment = 1;
constexpr int kLastFragment = 2;
constexpr int kWholeFragment = kFirstFragment | kLastFragment;

// The largest payload of one fragment (one "KVF1" record).
constexpr qsizetype kDesktopFragmentSize = 8192;

// The viewer's request for a fresh picture: these five ASCII letters alone, as a whole fragment.
constexpr QByteArrayView kKeyframeRequest("KVG2R");

} // namespace krv
