// A second X client on the test's private server: reads back what the server holds (pointer
// position and buttons, the keymap) and presses keys of its own, as a local user would.
#pragma once

#include <QPoint>

#include <cstdint>

struct xcb_connection_t;

namespace krv::test {

class X11Observer {
public:
    X11Observer();
    ~X11Observer();
    X11Observer(X11Observer const&) = delete;
    X11Observer& operator=(X11Observer const&) = delete;

    bool connected() const;
    QPoint pointer();
    // The pointer's button mask (X's Button1Mask .. Button5Mask).
    std::uint16_t buttons();
    bool keyDown(std::uint8_t keycode);
    // Whether the server repeats the key while it is held.
    bool repeats(std::uint8_t keycode);
    // Keycodes the server holds down.
    int keysDown();
    // The first keycode whose first column carries `keySymbol`, 0 when none does.
    std::uint8_t keycodeOf(std::uint32_t keySymbol);
    // Presses or releases a key through XTest on this client's own connection.
    void fakeKey(std::uint8_t keycode, bool press);
    // Locks or unlocks the real modifiers of `mask` (X's ShiftMask .. Mod5Mask) as a lock key of
    // the local user's would; the modifiers the keyboard has locked now.
    void lockModifiers(std::uint8_t mask, bool locked);
    std::uint8_t lockedModifiers();

private:
    void sync();

    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
};

} // namespace krv::test
