// Client of the machine service's inspection pipe: one request and one reply over the
// per-device pipe, trusted only when LocalSystem owns the server end.
#pragma once

#include "platform/local_pipe.h"

#include <string>

namespace krv::machineipc {

// Limits of one exchange.
constexpr std::size_t kMaxRequestBytes = 128;
constexpr unsigned long kMaxReplyBytes = 256;
constexpr unsigned long kTransferTimeoutMs = 1500;
constexpr std::uint64_t kConnectBudgetMs = 1500;
constexpr unsigned long kConnectRetryMs = 25;

// The pipe name of a device: "\\.\pipe\Korvane.machine.inspect.v1." and the nine digits.
QString pipeName(std::string const& deviceId);

// Sends `request` to the service of `deviceId`, reads its reply and acknowledges it with "ok".
// Returns the reply, or an empty string on any failure (bad id, no pipe within the budget,
// a foreign owner, an over-long request or reply, a time-out, an acknowledgement not taken).
// Blocks the calling thread for the whole exchange.
std::string exchange(std::string const& deviceId, std::string const& request);
// The same with the caller's fixture switch; no fixture service exists, so fixture mode
// touches no pipe and returns an empty string.
std::string exchange(std::string const& deviceId, bool fixture, std::string const& request);

// One overlapped read (write false) or write (write true) of at most `size` bytes on `pipe`,
// bounded by `timeoutMs`; `done` receives the bytes moved. A message longer than the buffer fails.
bool io(PipeHandle pipe, bool write, char* buffer, unsigned long size, unsigned long& done,
        unsigned long timeoutMs);

} // namespace krv::machineipc
