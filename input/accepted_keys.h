// The keys the host injects: a fixed list of Windows virtual-key codes, each sent by its scan
// code with an extended flag that must fit the code. The host's injector gates on it and the
// viewer produces only keys that pass it, so that no key of the viewer's makes the host refuse.
#pragma once

#include <cstdint>

namespace krv {

// The virtual key is on the host's list.
bool isAcceptedKey(int virtualKey);

// `scanCode` (in MapVirtualKeyW's VSC_EX form) names a key the host can send: it has a low byte
// and is not in the 0xE1 (PAUSE) form.
bool usableScanCode(std::uint32_t scanCode);

// The key is on the list, `scanCode` (as MapVirtualKeyW's VSC_EX form gives it for that key) is
// usable, and `extended` fits it: the two-form keys take either flag, every other key must be
// extended exactly when its scan code has the 0xE0 prefix.
bool keyAccepted(int virtualKey, bool extended, std::uint32_t scanCode);

// keyAccepted with the scan code of the host's layout.
bool hostAcceptsKey(int virtualKey, bool extended);

} // namespace krv
