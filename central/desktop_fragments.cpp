#include "central/desktop_fragments.h"

#include <algorithm>
#include <utility>

namespace krv {

QByteArrayView desktopFragment(QByteArray const& packet, qsizetype offset, int& flags)
{
    flags = 0;
    if (offset < 0 || offset >= packet.size())
        return {};
    qsizetype const size = std::min(kDesktopFragmentSize, packet.size() - offset);
    if (offset == 0)
        flags |= kFirstFragment;
    if (offset + size == packet.size())
        flags |= kLastFragment;
    return QByteArrayView(packet).sliced(offset, size);
}

Reassembly reassembleFragment(QByteArray& reassembly, bool& assembling, QByteArray const& chunk, int flags,
                              QByteArray& packet)
{
    if (flags & kFirstFragment) {
        if (assembling || chunk.size() > kDesktopPacketLimit)
            return Reassembly::Invalid;
        if (flags & kLastFragment) {
            packet = chunk;
            return Reassembly::Complete;
        }
        assembling = true;
        reassembly = QByteArray();
        reassembly.reserve(kDesktopPacketLimit);
    }
    if (!assembling)
        return Reassembly::Invalid;
    if (reassembly.size() + chunk.size() > kDesktopPacketLimit)
        return Reassembly::Invalid;
    reassembly.append(chunk);
    if (!(flags & kLastFragment))
        return Reassembly::Incomplete;
    assembling = false;
    packet = std::exchange(reassembly, QByteArray());
    return Reassembly::Complete;
}

} // namespace krv
