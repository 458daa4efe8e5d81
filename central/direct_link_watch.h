// Socket options of a direct carrier's connection: records go out at once, and a link that dies
// without a reset (a cable pulled, a peer that vanished from the network) fails the connection
// within seconds instead of after the system's retransmissions give up many minutes later.
#pragma once

class QTcpSocket;

namespace krv {

// Idle time before the first probe, the gap between probes and how many go unanswered.
inline constexpr int kLinkIdleSeconds = 5;
inline constexpr int kLinkProbeSeconds = 1;
inline constexpr int kLinkProbeCount = 5;
// How long sent bytes may stay unacknowledged.
inline constexpr int kLinkUnackedMs = 10000;

// Sets the options on a connected socket; false when the system refused one of them.
bool watchLink(QTcpSocket& socket);

} // namespace krv
