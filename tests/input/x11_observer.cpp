#include "tests/input/x11_observer.h"

#include "platform/xcb_xkb.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <bitset>
#include <cstdlib>
#include <memory>

namespace krv::test {
namespace {

template <typename T> std::unique_ptr<T, decltype(&std::free)> owned(T* reply)
{
    return {reply, &std::free};
}

} // namespace

X11Observer::X11Observer() : connection_(xcb_connect(nullptr, nullptr))
{
    if (!connected())
        return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    std::free(xcb_xkb_use_extension_reply(connection_, xcb_xkb_use_extension(connection_, 1, 0), nullptr));
}

X11Observer::~X11Observer()
{
    xcb_disconnect(connection_);
}

bool X11Observer::connected() const
{
    return !xcb_connection_has_error(connection_);
}

QPoint X11Observer::pointer()
{
    auto reply = owned(xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr));
    return reply ? QPoint(reply->root_x, reply->root_y) : QPoint(-1, -1);
}

std::uint16_t X11Observer::buttons()
{
    auto reply = owned(xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr));
    return reply ? reply->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 | XCB_BUTTON_MASK_4 |
                                  XCB_BUTTON_MASK_5)
                 : 0xFFFF;
}

bool X11Observer::keyDown(std::uint8_t keycode)
{
    auto reply = owned(xcb_query_keymap_reply(connection_, xcb_query_keymap(connection_), nullptr));
    return reply && (reply->keys[keycode / 8] >> (keycode % 8) & 1);
}

bool X11Observer::repeats(std::uint8_t keycode)
{
    auto reply = owned(xcb_get_keyboard_control_reply(connection_, xcb_get_keyboard_control(connection_), nullptr));
    return reply && (reply->auto_repeats[keycode / 8] >> (keycode % 8) & 1);
}

int X11Observer::keysDown()
{
    auto reply = owned(xcb_query_keymap_reply(connection_, xcb_query_keymap(connection_), nullptr));
    if (!reply)
        return -1;
    int count = 0;
    for (std::uint8_t byte : reply->keys)
        count += static_cast<int>(std::bitset<8>(byte).count());
    return count;
}

std::uint8_t X11Observer::keycodeOf(std::uint32_t keySymbol)
{
    xcb_setup_t const* setup = xcb_get_setup(connection_);
    std::uint8_t const count = setup->max_keycode - setup->min_keycode + 1;
    auto reply = owned(xcb_get_keyboard_mapping_reply(
        connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, count), nullptr));
    if (!reply)
        return 0;
    xcb_keysym_t const* symbols = xcb_get_keyboard_mapping_keysyms(reply.get());
    for (int index = 0; index < count; ++index) {
        if (symbols[index * reply->keysyms_per_keycode] == keySymbol)
            return static_cast<std::uint8_t>(setup->min_keycode + index);
    }
    return 0;
}

void X11Observer::fakeKey(std::uint8_t keycode, bool press)
{
    xcb_test_fake_input(connection_, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, root_, 0, 0,
                        0);
    sync();
}

void X11Observer::lockModifiers(std::uint8_t mask, bool locked)
{
    xcb_xkb_latch_lock_state(connection_, XCB_XKB_ID_USE_CORE_KBD, mask, locked ? mask : 0, 0, 0, 0, 0, 0);
    sync();
}

std::uint8_t X11Observer::lockedModifiers()
{
    auto reply =
        owned(xcb_xkb_get_state_reply(connection_, xcb_xkb_get_state(connection_, XCB_XKB_ID_USE_CORE_KBD), nullptr));
    return reply ? reply->lockedMods : 0;
}

void X11Observer::sync()
{
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

} // namespace krv::test
