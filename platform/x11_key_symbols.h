// Key symbols and keycodes of the X server against the Windows keys the system sends: which
// symbol the key at a set-1 scan code carries on a US keyboard (for the host's injector), and
// which Windows key an X key event stands for (for the viewer on X).
#pragma once

#include <cstdint>

namespace krv {

// `scanCode` with 0xE0 in the high byte for prefixed keys; 0 for a code without a key.
std::uint32_t scanCodeKeySymbol(std::uint32_t scanCode);

// The evdev keycode of the physical key at `scanCode`, or 0: the key that scan code names on a
// server whose layout gives that key another symbol (F13..F24 carry launcher symbols in X's
// default layout).
std::uint32_t scanCodeEvdevKeycode(std::uint32_t scanCode);

// The Windows key of an X key event: the set-1 scan code of the physical key at `keycode`
// (the evdev keycodes of Xorg, Xvfb and Wayland compositors, so independent of the layout) and
// the US layout's virtual key for it, the keypad's keys read as digits or as navigation keys by
// the event's key symbol. False for a key the table does not know.
bool x11KeyToWindows(std::uint32_t keycode, std::uint32_t keySymbol, std::uint32_t& virtualKey,
                     std::uint32_t& scanCode);

} // namespace krv
