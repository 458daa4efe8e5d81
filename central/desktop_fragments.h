// Cutting one desktop packet into carrier fragments at the host and putting the fragments
// back together at the viewer. A packet travels as fragments of at most 8192 bytes, the first
// flagged 1 and the last 2 (a one-fragment packet carries 3).
#pragma once

#include "security/desktop_chunks.h"

#include <QByteArray>
#include <QByteArrayView>

namespace krv {

// The largest desktop packet either side handles.
constexpr qsizetype kDesktopPacketLimit = 524288;

// The fragment of `packet` that begins at `offset` (at most kDesktopFragmentSize bytes) and
// its flags, as a view into `packet`; empty when `offset` is not inside the packet.
QByteArrayView desktopFragment(QByteArray const& packet, qsizetype offset, int& flags);

enum class Reassembly {
    Incomplete, // the fragment was taken; the packet is not complete yet
    Complete,   // `packet` holds the whole packet; the buffer is empty again
    Invalid,    // out of order or over the size limit: the carrier must fail
};

// Adds one fragment to the viewer's packet buffer. A first fragment while a packet is open,
// a later fragment without a first one, or a total above kDesktopPacketLimit are invalid.
// A whole packet in one fragment is handed on as it is; a packet of several fragments is
// gathered in a buffer reserved once, at its first fragment.
Reassembly reassembleFragment(QByteArray& reassembly, bool& assembling, QByteArray const& chunk, int flags,
                              QByteArray& packet);

} // namespace krv
