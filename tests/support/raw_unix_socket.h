// A Unix-socket client spoken by hand, for tests that play a stranger at the agent's activation
// socket, and a way to run such a client on another thread while this one serves the event loop.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace krv::test {

inline sockaddr_un unixAddressOf(QString const& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    QByteArray const encoded = QFile::encodeName(path);
    std::memcpy(address.sun_path, encoded.constData(), std::min<size_t>(encoded.size(), sizeof address.sun_path - 1));
    return address;
}

// What a raw client saw: whether it connected, the bytes it got and whether the server hung up.
struct UnixExchange {
    bool connected = false;
    QByteArray answer;
    bool hungUp = false;
};

// Connects, sends `payload` (as much as fits without blocking) and reads until the server hangs
// up or 20 s pass.
inline UnixExchange unixExchange(QString const& path, QByteArray const& payload)
{
    UnixExchange seen;
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un const address = unixAddressOf(path);
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        ::close(fd);
        return seen;
    }
    seen.connected = true;
    if (!payload.isEmpty())
        (void)::send(fd, payload.constData(), payload.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    pollfd wait{fd, POLLIN, 0};
    char buffer[256];
    while (::poll(&wait, 1, 20000) == 1) {
        ssize_t const got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            seen.hungUp = true;
            break;
        }
        seen.answer.append(buffer, got);
    }
    ::close(fd);
    return seen;
}

// Runs `work` on another thread while this one serves the event loop; returns its result.
template <typename Work> auto onAnotherThread(Work work)
{
    auto future = std::async(std::launch::async, work);
    while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return future.get();
}

} // namespace krv::test
