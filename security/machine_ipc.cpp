#include "security/machine_ipc.h"

#include "core/identifiers.h"

#include <QByteArrayView>

#include <array>

namespace krv::machineipc {
namespace {

constexpr char kPipeBaseName[] = "Korvane.machine.inspect.v1.";
constexpr char kAcknowledgement[] = "ok";
constexpr unsigned long kAcknowledgementBytes = sizeof(kAcknowledgement) - 1;

// Closes an opened pipe on every path.
class OpenPipe {
public:
    OpenPipe(LocalPipe& pipes, PipeHandle handle) : pipes_(pipes), handle_(handle) {}
    ~OpenPipe() { pipes_.close(handle_); }
    OpenPipe(OpenPipe const&) = delete;
    OpenPipe& operator=(OpenPipe const&) = delete;
    PipeHandle handle() const { return handle_; }

private:
    LocalPipe& pipes_;
    PipeHandle handle_;
};

// Opens the pipe, retrying while it is missing or busy until the budget is spent.
PipeHandle connect(LocalPipe& pipes, QString const& name)
{
    std::uint64_t const start = pipes.tickCount();
    for (;;) {
        Status error = status::kOk;
        PipeHandle const handle = pipes.open(name, error);
        if (handle != kInvalidPipe)
            return handle;
        if (error != status::kErrorFileNotFound && error != status::kErrorPipeBusy)
            return kInvalidPipe;
        pipes.sleep(kConnectRetryMs);
        if (pipes.tickCount() >= start + kConnectBudgetMs)
            return kInvalidPipe;
    }
}

bool ownedByLocalSystem(LocalPipe& pipes, PipeHandle handle)
{
    PipeOwner owner;
    return pipes.queryOwner(handle, owner) == status::kOk && owner.present && pipes.isLocalSystem(owner);
}

// Writes the whole of `bytes` as one message.
bool writeMessage(PipeHandle handle, char const* bytes, unsigned long size)
{
    unsigned long done = 0;
    // WriteFile takes a non-const buffer pointer although it only reads from it.
    return io(handle, true, const_cast<char*>(bytes), size, done, kTransferTimeoutMs) && done == size;
}

} // namespace

QString pipeName(std::string const& deviceId)
{
    return QLatin1String(LocalPipe::kNamePrefix) + QLatin1String(kPipeBaseName) +
           QLatin1String(deviceId.data(), static_cast<qsizetype>(deviceId.size()));
}

std::string exchange(std::string const& deviceId, std::string const& request)
{
    if (!isDeviceId(QByteArrayView(deviceId.data(), static_cast<qsizetype>(deviceId.size()))))
        return {};
    LocalPipe& pipes = LocalPipe::instance();
    PipeHandle const handle = connect(pipes, pipeName(deviceId));
    if (handle == kInvalidPipe)
        return {};
    OpenPipe const pipe(pipes, handle);

    // Nothing is written to a pipe whose server end LocalSystem does not own.
    if (!ownedByLocalSystem(pipes, handle) || pipes.setMessageMode(handle) != status::kOk)
        return {};
    if (request.size() > kMaxRequestBytes)
        return {};
    if (!writeMessage(handle, request.data(), static_cast<unsigned long>(request.size())))
        return {};

    std::array<char, kMaxReplyBytes> reply{};
    unsigned long replyBytes = 0;
    if (!io(handle, false, reply.data(), kMaxReplyBytes, replyBytes, kTransferTimeoutMs))
        return {};
    if (!writeMessage(handle, kAcknowledgement, kAcknowledgementBytes))
        return {};
    return std::string(reply.data(), replyBytes);
}

std::string exchange(std::string const& deviceId, bool fixture, std::string const& request)
{
    if (fixture)
        return {};
    return exchange(deviceId, request);
}

bool io(PipeHandle pipe, bool write, char* buffer, unsigned long size, unsigned long& done, unsigned long timeoutMs)
{
    done = 0;
    LocalPipe& pipes = LocalPipe::instance();
    PipeTransfer transfer;
    if (!pipes.createEvent(transfer))
        return false;

    bool ok = false;
    Status const started = pipes.start(pipe, write, buffer, size, done, transfer);
    if (started == status::kOk) {
        ok = true;
    } else if (started == status::kErrorIoPending) {
        if (pipes.wait(transfer, timeoutMs) == status::kOk) {
            ok = pipes.result(transfer, done, false) == status::kOk;
        } else {
            // The buffer stays in use until the cancelled transfer has finished.
            pipes.cancel(transfer);
            unsigned long ignored = 0;
            pipes.result(transfer, ignored, true);
            done = 0;
        }
    }
    pipes.closeEvent(transfer);
    return ok;
}

} // namespace krv::machineipc
