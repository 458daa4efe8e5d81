// Small pieces every xcb user in platform/ needs: ownership of the replies xcb allocates, opening
// a connection, and the screen a connection was opened for.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace krv::xcb {

template <typename T> struct FreeReply {
    void operator()(T* reply) const { std::free(reply); }
};
// A reply (or error) xcb allocated with malloc.
template <typename T> using Reply = std::unique_ptr<T, FreeReply<T>>;

// xcb_connect. It finds the X authority file through libXau, which keeps that file's name in one
// static buffer that it frees and allocates again on every call, so connections opened at once
// on two threads (the capture worker's and the GUI thread's) would use freed memory: every
// connection of the process is opened under one lock.
inline xcb_connection_t* connect(char const* display, int* screen)
{
    static std::mutex opening;
    std::lock_guard const lock(opening);
    return xcb_connect(display, screen);
}

// The screen numbered `number` among the connection's roots; null when there is no such screen.
inline xcb_screen_t* screenNumbered(xcb_connection_t* connection, int number)
{
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < number && screens.rem != 0; ++i)
        xcb_screen_next(&screens);
    return screens.rem != 0 ? screens.data : nullptr;
}

} // namespace krv::xcb
