// The XKB extension's xcb header, which names a structure member `explicit` and so cannot be
// read as C++ as it stands: the member is renamed while the header is read.
#pragma once

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wkeyword-macro"
#endif
#define explicit explicit_components
#include <xcb/xkb.h>
#undef explicit
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
