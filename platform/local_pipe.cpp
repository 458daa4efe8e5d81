#include "platform/local_pipe.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace krv {
namespace {

constexpr int kMillisecondsPerSecond = 1000;
constexpr long kNanosecondsPerMillisecond = 1000000;

std::mutex folderMutex;
QString folderOverride;
std::atomic<std::uint32_t> localSystemUid{LocalPipe::kLocalSystemUid};
std::atomic<LocalPipe*> testInstance{nullptr};

std::uint64_t monotonicMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * kMillisecondsPerSecond +
           static_cast<std::uint64_t>(now.tv_nsec / kNanosecondsPerMillisecond);
}

Status connectError(int error)
{
    switch (error) {
    case ENOENT:       // no socket of that name yet
    case ECONNREFUSED: // a socket file that nobody listens on any more
        return status::kErrorFileNotFound;
    case EAGAIN: // the listen queue is full: every instance is busy
        return status::kErrorPipeBusy;
    case EACCES:
    case EPERM:
        return status::kErrorAccessDenied;
    default:
        return pipeerror::kGenFailure;
    }
}

Status transferError(int error, bool write)
{
    switch (error) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
        return write ? pipeerror::kNoData : status::kErrorBrokenPipe;
    case EMSGSIZE:
        return pipeerror::kInvalidParameter;
    case EBADF:
    case ENOTSOCK:
        return pipeerror::kInvalidHandle;
    default:
        return pipeerror::kGenFailure;
    }
}

// True once the other end has closed or shut down its sending side.
bool peerHungUp(int fd)
{
    pollfd entry{fd, POLLRDHUP, 0};
    return poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

class LinuxLocalPipe final : public LocalPipe {
public:
    std::uint64_t tickCount() override { return monotonicMilliseconds(); }

    void sleep(unsigned long milliseconds) override
    {
        timespec left{static_cast<time_t>(milliseconds / kMillisecondsPerSecond),
                      static_cast<long>(milliseconds % kMillisecondsPerSecond) * kNanosecondsPerMillisecond};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }

    PipeHandle open(QString const& name, Status& error) override
    {
        QString const prefix = QLatin1String(kNamePrefix);
        QString const base = name.startsWith(prefix) ? name.mid(prefix.size()) : QString();
        if (base.isEmpty() || base == QLatin1String(".") || base == QLatin1String("..") ||
            base.contains(QLatin1Char('/')) || base.contains(QLatin1Char('\\')) || base.contains(QChar(0))) {
            error = pipeerror::kInvalidName;
            return kInvalidPipe;
        }
        QByteArray const path = QFile::encodeName(folder() + QLatin1Char('/') + base);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (static_cast<std::size_t>(path.size()) >= sizeof(address.sun_path)) {
            error = pipeerror::kFilenameTooLong;
            return kInvalidPipe;
        }
        std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));

        int const fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = pipeerror::kGenFailure;
            return kInvalidPipe;
        }
        if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) != 0) {
            error = connectError(errno);
            ::close(fd);
            return kInvalidPipe;
        }
        error = status::kOk;
        return fd;
    }

    Status queryOwner(PipeHandle pipe, PipeOwner& owner) override
    {
        owner = {};
        ucred credentials{};
        socklen_t length = sizeof(credentials);
        if (getsockopt(pipe, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials))
            return transferError(errno, false);
        owner.present = true;
        owner.uid = credentials.uid;
        return status::kOk;
    }

    bool isLocalSystem(PipeOwner const& owner) override { return owner.present && owner.uid == localSystemUid.load(); }

    Status setMessageMode(PipeHandle pipe) override
    {
        // A sequenced-packet socket always keeps message boundaries; only the type is checked.
        int type = 0;
        socklen_t length = sizeof(type);
        if (getsockopt(pipe, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
            return pipeerror::kInvalidHandle;
        return type == SOCK_SEQPACKET ? status::kOk : pipeerror::kInvalidParameter;
    }

    bool createEvent(PipeTransfer& transfer) override
    {
        transfer = {};
        transfer.eventCreated = true;
        return true;
    }

    Status start(PipeHandle pipe, bool write, char* buffer, unsigned long size, unsigned long& done,
                 PipeTransfer& transfer) override
    {
        done = 0;
        if (!transfer.eventCreated)
            return pipeerror::kInvalidParameter;
        transfer.pipe = pipe;
        transfer.write = write;
        transfer.buffer = buffer;
        transfer.size = size;
        transfer.pending = true;
        Status const outcome = attempt(transfer);
        if (outcome == status::kErrorIoPending)
            return outcome;
        done = transfer.done;
        return outcome;
    }

    Status wait(PipeTransfer& transfer, unsigned long milliseconds) override
    {
        if (!transfer.eventCreated)
            return status::kFail;
        if (!transfer.pending)
            return status::kOk;
        std::uint64_t const deadline = monotonicMilliseconds() + milliseconds;
        pollfd entry{transfer.pipe, static_cast<short>(transfer.write ? POLLOUT : POLLIN), 0};
        for (;;) {
            std::uint64_t const now = monotonicMilliseconds();
            int const left = now >= deadline ? 0 : static_cast<int>(deadline - now);
            int const ready = poll(&entry, 1, left);
            if (ready > 0)
                return status::kOk;
            if (ready == 0)
                return status::kWaitTimeout;
            if (errno != EINTR)
                return status::kFail;
        }
    }

    Status cancel(PipeTransfer& transfer) override
    {
        if (!transfer.pending)
            return pipeerror::kNotFound;
        transfer.pending = false;
        transfer.cancelled = true;
        return status::kOk;
    }

    Status result(PipeTransfer& transfer, unsigned long& done, bool wait) override
    {
        done = 0;
        if (transfer.cancelled)
            return status::kErrorOperationAborted;
        while (transfer.pending) {
            if (attempt(transfer) != status::kErrorIoPending)
                break;
            if (!wait)
                return pipeerror::kIoIncomplete;
            this->wait(transfer, static_cast<unsigned long>(kMillisecondsPerSecond));
        }
        if (!transfer.complete)
            return pipeerror::kInvalidParameter;
        done = transfer.done;
        return transfer.result;
    }

    void closeEvent(PipeTransfer& transfer) override { transfer.eventCreated = false; }

    void close(PipeHandle pipe) override
    {
        if (pipe != kInvalidPipe)
            ::close(pipe);
    }

private:
    // Moves one message without blocking; kErrorIoPending while the socket is not ready.
    static Status attempt(PipeTransfer& transfer)
    {
        ssize_t moved = -1;
        bool truncated = false;
        if (transfer.write) {
            moved = ::send(transfer.pipe, transfer.buffer, transfer.size, MSG_NOSIGNAL | MSG_DONTWAIT);
        } else {
            iovec part{transfer.buffer, transfer.size};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            moved = ::recvmsg(transfer.pipe, &message, MSG_DONTWAIT);
            truncated = moved >= 0 && (message.msg_flags & MSG_TRUNC) != 0;
        }
        if (moved < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return status::kErrorIoPending;

        transfer.pending = false;
        transfer.complete = true;
        if (moved < 0) {
            transfer.result = transferError(errno, transfer.write);
        } else {
            transfer.done = static_cast<unsigned long>(moved);
            if (truncated)
                transfer.result = status::kErrorMoreData;
            else if (!transfer.write && moved == 0 && peerHungUp(transfer.pipe))
                transfer.result = status::kErrorBrokenPipe; // end of stream, not an empty message
            else
                transfer.result = status::kOk;
        }
        return transfer.result;
    }
};

} // namespace

LocalPipe& LocalPipe::instance()
{
    static LinuxLocalPipe linuxPipe;
    LocalPipe* const chosen = testInstance.load();
    return chosen != nullptr ? *chosen : linuxPipe;
}

void LocalPipe::setInstanceForTesting(LocalPipe* pipe) { testInstance.store(pipe); }

void LocalPipe::setFolder(QString const& folder)
{
    std::lock_guard<std::mutex> lock(folderMutex);
    folderOverride = folder;
}

QString LocalPipe::folder()
{
    std::lock_guard<std::mutex> lock(folderMutex);
    return folderOverride.isEmpty() ? QString::fromLatin1(kDefaultFolder) : folderOverride;
}

void LocalPipe::setLocalSystemUidForTesting(std::uint32_t uid) { localSystemUid.store(uid); }

} // namespace krv
