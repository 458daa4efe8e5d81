// Any bytes either unpack into an event that packs back to the same bytes, or are refused
// with the output untouched.
#include "input/remote_input.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    QByteArrayView const bytes(reinterpret_cast<char const*>(data), qsizetype(size));
    krv::RemoteInput const sentinel{-7, -7, -7, -7};
    krv::RemoteInput out = sentinel;
    if (krv::RemoteInput::unpack(bytes, out)) {
        if (!out.isValid() || out.pack() != bytes)
            std::abort();
    } else if (!(out == sentinel)) {
        std::abort();
    }
    return 0;
}
