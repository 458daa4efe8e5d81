// Reads TCP_NODELAY back from every connected TCP socket of a process: its own descriptors
// directly, another process's (a child of the test) through copies taken with pidfd_getfd.
#pragma once

#include <QString>

#include <sys/types.h>

namespace krv::test {

struct TcpLowDelay {
    int connected = 0; // connected TCP sockets (listening ones are not counted)
    int lowDelay = 0;  // of those, the ones with TCP_NODELAY set
    QString error;     // why the process's sockets could not be read; empty when they were
};

TcpLowDelay tcpLowDelayOf(pid_t pid);

} // namespace krv::test
