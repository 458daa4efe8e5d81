// Small pieces every xcb user in platform/ needs: ownership of the replies xcb allocates, and the
// screen a connection was opened for.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace krv::xcb {

template <typename T> struct FreeReply {
    void operator()(T* reply) const { std::free(reply); }
};
// A reply (or error) xcb allocated with malloc.
template <typename T> using Reply = std::unique_ptr<T, FreeReply<T>>;

// The screen numbered `number` among the connection's roots; null when there is no such screen.
inline xcb_screen_t* screenNumbered(xcb_connection_t* connection, int number)
{
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < number && screens.rem != 0; ++i)
        xcb_screen_next(&screens);
    return screens.rem != 0 ? screens.data : nullptr;
}

} // namespace krv::xcb
