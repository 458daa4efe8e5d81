// The rights set of a session as every message, stored policy and channel carries it (view 1,
// control 2, clipboard 4, files 8), and the rule every offered, agreed or stored set keeps: the
// view right is in it and nothing beyond the four bits.
#pragma once

#include <QtGlobal>

namespace krv {

constexpr int kViewRight = 1;
constexpr int kControlRight = 2;
constexpr int kClipboardRight = 4;
constexpr int kFilesRight = 8;
constexpr int kMaxSessionRights = kViewRight | kControlRight | kClipboardRight | kFilesRight;

// Odd (holds the view right) and within 1..15. Wide, so that a number read from a message is
// checked before it is narrowed.
constexpr bool isSessionRights(qint64 rights)
{
    return rights >= 1 && rights <= kMaxSessionRights && (rights & kViewRight) != 0;
}

} // namespace krv
