// The spare keycodes the injector types characters with. X has no way to inject text, so each
// character is typed on a keycode that carries it for the moment. Two things make that exact:
// - the keycodes are claimed for one connection at a time, display-wide, so two injectors on
//   one display never map the same keycode (each keycode's claim is an X selection that the
//   server drops with its owner's connection, so a crashed injector's keycodes come free);
// - the character sits on both levels of a key of XKB's ALPHABETIC type, whose levels Shift and
//   Lock choose between: X clients change the case of a symbol only for a Lock that the key's
//   type leaves unconsumed, so neither Caps Lock, Shift Lock nor a held Shift changes it.
#pragma once

#include <xcb/xcb.h>

#include <bitset>
#include <chrono>
#include <cstdint>
#include <vector>

namespace krv {

class X11TextKeys {
public:
    // The keycodes a connection claims at most: X's default layout leaves 17 spare, so that an
    // agent and a local-mode window on one display both get their share.
    static constexpr std::size_t kKeycodes = 8;

    X11TextKeys() = default;
    X11TextKeys(X11TextKeys const&) = delete;
    X11TextKeys& operator=(X11TextKeys const&) = delete;

    // Claims up to kKeycodes spare keycodes on `connection`, never one of `reserved`. False when
    // the server has no XKB (nothing can be typed then); no spare keycode is not a failure.
    bool claim(xcb_connection_t* connection, xcb_window_t root, std::bitset<256> const& reserved);

    // The keycode that types `symbol` (a key symbol), mapping one of the claimed keycodes to it
    // when none carries it yet; 0 when no keycode can take it.
    std::uint8_t keycodeFor(std::uint32_t symbol);

    // Empties the claimed keycodes once clients had time to read the last character typed; the
    // claims end with the connection.
    void release();

private:
    struct Key {
        std::uint8_t keycode = 0;
        std::uint32_t symbol = 0;
        std::chrono::steady_clock::time_point typed;
    };

    bool mapKey(std::uint8_t keycode, std::uint32_t symbol);

    xcb_connection_t* connection_ = nullptr;
    std::uint8_t minKeycode_ = 0;
    std::uint8_t maxKeycode_ = 0;
    std::vector<Key> keys_;
    std::size_t next_ = 0;
};

} // namespace krv
