// Which X key symbol the key at a set-1 scan code carries in its first column on a US keyboard,
// so that the injector can find that key's keycode in the X server's keyboard mapping.
#pragma once

#include <cstdint>

namespace krv {

// `scanCode` with 0xE0 in the high byte for prefixed keys; 0 for a code without a key.
std::uint32_t scanCodeKeySymbol(std::uint32_t scanCode);

} // namespace krv
