/*
 * Plays the service end of a local pipe on a Unix socket, and wraps the client's pipe layer to
 * inject failures. The service runs on one worker thread that binds, listens and serves
 * connections one after another, while the test thread reads counters and messages under a shared
 * mutex. A wake pipe ends its waits when the service is destroyed. The wrapper installs itself as
 * the current pipe layer, counts calls by kind, and forwards those without a matching failure rule
 * to the layer it found.
 */
#include "tests/fakes/fake_machine_service.h"

#include <QFile>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace krv::test {
namespace {

constexpr char kPipeBaseName[] = "Korvane.machine.inspect.v1.";
constexpr int kListenBacklog = 4;
constexpr int kMessageLimit = 4096;
// How long the service waits for a client's next message before it gives the connection up.
constexpr int kClientPatienceMs = 10000;

} // namespace

// Shared by the test thread and the worker. The mutex guards the counters and the message list;
// the path, script and descriptors are set before the worker starts and are left alone until it
// has been joined.
struct FakeMachineService::State {
    QByteArray path;
    Script script;
    std::thread worker;
    int wake[2] = {-1, -1};
    int listener = -1;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    int accepted = 0;
    int ended = 0;
    QList<QByteArray> messages;

    // Waits for `fd` to become readable; false on stop, time-out or error.
    bool readable(int fd, int timeoutMs) const
    {
        pollfd entries[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        int const ready = poll(entries, 2, timeoutMs);
        // Stop wins even if `fd` is readable too. The wake byte is never read, so once it is
        // written each later wait also returns false at once.
        return ready > 0 && entries[1].revents == 0 && entries[0].revents != 0;
    }

    // Reads one message; false at the end of the connection.
    bool readMessage(int connection)
    {
        if (!readable(connection, kClientPatienceMs))
            return false;
        QByteArray message(kMessageLimit, '\0');
        ssize_t const got = recv(connection, message.data(), kMessageLimit, MSG_DONTWAIT);
        if (got < 0)
            return false;
        // On a SOCK_SEQPACKET socket 0 can mean an empty message or the end of the connection.
        // Only a hang-up ends it; otherwise the empty message is recorded like any other.
        if (got == 0) {
            pollfd entry{connection, POLLRDHUP, 0};
            if (poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP)) != 0)
                return false;
        }
        message.truncate(got);
        std::lock_guard<std::mutex> lock(mutex);
        messages.append(message);
        return true;
    }

    // The exchange is request, reply, acknowledgement. The last read lets the acknowledgement
    // reach received() before the connection is closed.
    void serve(int connection)
    {
        if (!readMessage(connection))
            return;
        if (script.silent) {
            // Keeps the request unanswered until the client gives up and closes.
            readMessage(connection);
            return;
        }
        // Must come before the reply: once the client has the reply it may acknowledge at once,
        // and that send has to find the reading side already shut.
        if (script.closeBeforeAcknowledgement)
            shutdown(connection, SHUT_RD);
        // MSG_NOSIGNAL turns a client that has already gone into an error return; without it
        // SIGPIPE could end the whole test process.
        send(connection, script.reply.constData(), static_cast<std::size_t>(script.reply.size()), MSG_NOSIGNAL);
        if (!script.closeBeforeAcknowledgement)
            readMessage(connection);
    }

    void run()
    {
        if (script.listenDelayMs > 0) {
            pollfd entry{wake[0], POLLIN, 0};
            // 0 means the delay ran out and serving begins; anything else is a stop request or an
            // error, and the socket file is never created.
            if (poll(&entry, 1, script.listenDelayMs) != 0)
                return;
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // No terminator is copied: the address is zeroed and start() has checked that the path is
        // shorter than the field.
        std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
        if (::bind(listener, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) != 0)
            return;
        // A socket that is bound but never listens is what a crashed service leaves behind.
        if (script.neverListen || ::listen(listener, kListenBacklog) != 0)
            return;
        while (readable(listener, -1)) {
            int const connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++accepted;
            }
            serve(connection);
            ::close(connection);
            {
                // Counted only after the close, so a test woken by waitForEndedConnections() knows
                // that the service's end is closed.
                std::lock_guard<std::mutex> lock(mutex);
                ++ended;
            }
            changed.notify_all();
        }
    }
};

FakeMachineService::FakeMachineService(QString const& deviceId, Script script) : state_(std::make_unique<State>())
{
    state_->path = QFile::encodeName(LocalPipe::folder() + QLatin1Char('/') + QLatin1String(kPipeBaseName) + deviceId);
    state_->script = std::move(script);
}

// The order matters: wake the worker, join it, and only then close the descriptors it polls.
// Closing them earlier could let a reused descriptor number reach its poll. If start() was never
// called, each step is skipped.
FakeMachineService::~FakeMachineService()
{
    if (state_->wake[1] >= 0) {
        char const stop = 's';
        [[maybe_unused]] ssize_t const sent = write(state_->wake[1], &stop, 1);
    }
    if (state_->worker.joinable())
        state_->worker.join();
    if (state_->listener >= 0) {
        ::close(state_->listener);
        unlink(state_->path.constData());
    }
    for (int fd : state_->wake)
        if (fd >= 0)
            ::close(fd);
}

bool FakeMachineService::start()
{
    // An equal length is refused too, because the path needs room for its terminating zero.
    if (static_cast<std::size_t>(state_->path.size()) >= sizeof(sockaddr_un::sun_path) ||
        pipe2(state_->wake, O_CLOEXEC) != 0)
        return false;
    // A socket file left by an earlier run would make bind() fail with an address in use.
    unlink(state_->path.constData());
    state_->listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (state_->listener < 0)
        return false;
    // Binding and listening happen on the worker, so true means that it was started, not that the
    // pipe can be opened yet. Call start() once per object.
    state_->worker = std::thread([this] { state_->run(); });
    return true;
}

bool FakeMachineService::waitForEndedConnections(int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    // The condition is checked before waiting, so connections that ended earlier count and cannot
    // be missed.
    return state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return state_->ended >= count; });
}

int FakeMachineService::acceptedConnections() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->accepted;
}

QList<QByteArray> FakeMachineService::received() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->messages;
}

// The current instance is read before this object is installed, so real_ is the layer underneath.
// Nested wrappers must end in reverse order for the right one to be restored.
ScriptedLocalPipe::ScriptedLocalPipe() : real_(LocalPipe::instance()) { LocalPipe::setInstanceForTesting(this); }

ScriptedLocalPipe::~ScriptedLocalPipe() { LocalPipe::setInstanceForTesting(&real_ == this ? nullptr : &real_); }

// Ordinals count from construction, not from this call: after two opens, a rule for ordinal 3 hits
// the next one. Each rule fires once.
void ScriptedLocalPipe::fail(Call call, Status code, int ordinal) { failures_.push_back({call, ordinal, code}); }

bool ScriptedLocalPipe::scriptedFailure(Call call, Status& code)
{
    int const ordinal = ++counts_[call];
    for (Failure const& failure : failures_) {
        if (failure.call == call && failure.ordinal == ordinal) {
            code = failure.code;
            return true;
        }
    }
    return false;
}

// Only sleep() moves the virtual clock: from 1000, sleep(250) makes it 1250. wait() still goes to
// the real layer and does not advance it.
std::uint64_t ScriptedLocalPipe::tickCount() { return virtualClock_ ? now_ : real_.tickCount(); }

void ScriptedLocalPipe::sleep(unsigned long milliseconds)
{
    if (virtualClock_)
        now_ += milliseconds;
    else
        real_.sleep(milliseconds);
}

PipeHandle ScriptedLocalPipe::open(QString const& name, Status& error)
{
    // Recorded before the failure check, so attempts that are made to fail leave a reading as
    // well.
    openTicks_.push_back(tickCount());
    if (scriptedFailure(Open, error))
        return kInvalidPipe;
    return real_.open(name, error);
}

Status ScriptedLocalPipe::queryOwner(PipeHandle pipe, PipeOwner& owner)
{
    Status code = status::kOk;
    if (scriptedFailure(QueryOwner, code))
        return code;
    code = real_.queryOwner(pipe, owner);
    if (noOwner_)
        owner = {};
    return code;
}

bool ScriptedLocalPipe::isLocalSystem(PipeOwner const& owner) { return real_.isLocalSystem(owner); }

Status ScriptedLocalPipe::setMessageMode(PipeHandle pipe)
{
    Status code = status::kOk;
    return scriptedFailure(SetMessageMode, code) ? code : real_.setMessageMode(pipe);
}

bool ScriptedLocalPipe::createEvent(PipeTransfer& transfer)
{
    Status code = status::kOk;
    // The caller sees only false; the scripted code is dropped.
    return !scriptedFailure(CreateEvent, code) && real_.createEvent(transfer);
}

Status ScriptedLocalPipe::start(PipeHandle pipe, bool write, char* buffer, unsigned long size, unsigned long& done,
                                PipeTransfer& transfer)
{
    Status code = status::kOk;
    if (scriptedFailure(Start, code)) {
        done = 0;
        return code;
    }
    return real_.start(pipe, write, buffer, size, done, transfer);
}

Status ScriptedLocalPipe::wait(PipeTransfer& transfer, unsigned long milliseconds)
{
    Status code = status::kOk;
    return scriptedFailure(Wait, code) ? code : real_.wait(transfer, milliseconds);
}

Status ScriptedLocalPipe::cancel(PipeTransfer& transfer)
{
    Status code = status::kOk;
    // A scripted failure skips the real cancel, so the transfer underneath is left as it was.
    return scriptedFailure(Cancel, code) ? code : real_.cancel(transfer);
}

Status ScriptedLocalPipe::result(PipeTransfer& transfer, unsigned long& done, bool wait)
{
    Status code = status::kOk;
    return scriptedFailure(Result, code) ? code : real_.result(transfer, done, wait);
}

void ScriptedLocalPipe::closeEvent(PipeTransfer& transfer)
{
    // Counted directly and not through scriptedFailure(), so a rule cannot stop the release of the
    // real event.
    ++counts_[CloseEvent];
    real_.closeEvent(transfer);
}

void ScriptedLocalPipe::close(PipeHandle pipe)
{
    ++counts_[Close];
    real_.close(pipe);
}

} // namespace krv::test
