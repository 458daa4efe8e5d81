// The rights set of a session (view 1, control 2, clipboard 4, files 8) and the rule every
// offered, agreed or stored set keeps: the view right is in it and nothing beyond the four bits.
#pragma once

namespace krv {

constexpr int kMaxSessionRights = 15;

// Odd and within 1..15.
constexpr bool isSessionRights(int rights)
{
    return rights >= 1 && rights <= kMaxSessionRights && (rights & 1) != 0;
}

} // namespace krv
