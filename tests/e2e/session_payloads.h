// Test payloads of the session tests: desktop packets whose every byte depends on its place and
// a seed, and a pointer move.
#pragma once

#include "input/remote_input.h"

#include <QByteArray>

namespace krv::test {

inline QByteArray patterned(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + seed * 7 + i / 4093) & 0xff);
    return bytes;
}

inline RemoteInput move(int x, int y)
{
    RemoteInput event;
    event.type = RemoteInput::PointerMove;
    event.a = x;
    event.b = y;
    return event;
}

} // namespace krv::test
