// A scripted machine service that serves one inspection pipe on a real socket, and a pipe
// layer over the real one that counts calls, fails chosen ones and can run on a virtual clock.
#pragma once

#include "platform/local_pipe.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>
#include <memory>
#include <vector>

namespace krv::test {

class FakeMachineService {
public:
    struct Script {
        // The pipe appears only after this many milliseconds.
        int listenDelayMs = 0;
        // The socket file exists but nobody listens on it.
        bool neverListen = false;
        // The one reply message.
        QByteArray reply;
        // Reads the request and then never answers.
        bool silent = false;
        // Stops taking messages before the reply goes out and closes right after it, so the
        // client's acknowledgement cannot be delivered.
        bool closeBeforeAcknowledgement = false;
    };

    // Serves the pipe of `deviceId` in LocalPipe::folder().
    FakeMachineService(QString const& deviceId, Script script);
    ~FakeMachineService();
    FakeMachineService(FakeMachineService const&) = delete;
    FakeMachineService& operator=(FakeMachineService const&) = delete;

    // Starts serving on a thread of its own; false when the socket cannot be prepared.
    bool start();
    // Waits until `count` connections have ended on the service's side.
    bool waitForEndedConnections(int count, int timeoutMs = 10000) const;

    int acceptedConnections() const;
    // Every message read, in order, over all connections.
    QList<QByteArray> received() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The real pipe calls with scripted failures, call counts and an optional virtual clock.
class ScriptedLocalPipe final : public LocalPipe {
public:
    enum Call { Open, QueryOwner, SetMessageMode, CreateEvent, Start, Wait, Cancel, Result, CloseEvent, Close, CallCount };

    // Wraps the current LocalPipe::instance() and installs itself; the destructor restores it.
    ScriptedLocalPipe();
    ~ScriptedLocalPipe() override;
    ScriptedLocalPipe(ScriptedLocalPipe const&) = delete;
    ScriptedLocalPipe& operator=(ScriptedLocalPipe const&) = delete;

    // The `ordinal`-th call (1-based) of `call` fails with `code` instead of running.
    void fail(Call call, Status code, int ordinal = 1);
    // Owner queries succeed without an owner.
    void reportNoOwner() { noOwner_ = true; }
    // tickCount() reads a clock that only sleep() moves.
    void useVirtualClock() { virtualClock_ = true; }

    int calls(Call call) const { return counts_[call]; }
    // The clock reading of every open attempt.
    std::vector<std::uint64_t> const& openTicks() const { return openTicks_; }
    std::uint64_t virtualNow() const { return now_; }

    std::uint64_t tickCount() override;
    void sleep(unsigned long milliseconds) override;
    PipeHandle open(QString const& name, Status& error) override;
    Status queryOwner(PipeHandle pipe, PipeOwner& owner) override;
    bool isLocalSystem(PipeOwner const& owner) override;
    Status setMessageMode(PipeHandle pipe) override;
    bool createEvent(PipeTransfer& transfer) override;
    Status start(PipeHandle pipe, bool write, char* buffer, unsigned long size, unsigned long& done,
                 PipeTransfer& transfer) override;
    Status wait(PipeTransfer& transfer, unsigned long milliseconds) override;
    Status cancel(PipeTransfer& transfer) override;
    Status result(PipeTransfer& transfer, unsigned long& done, bool wait) override;
    void closeEvent(PipeTransfer& transfer) override;
    void close(PipeHandle pipe) override;

private:
    // Counts the call; true (with `code` set) when it is scripted to fail.
    bool scriptedFailure(Call call, Status& code);

    struct Failure {
        Call call;
        int ordinal;
        Status code;
    };

    LocalPipe& real_;
    std::array<int, CallCount> counts_{};
    std::vector<Failure> failures_;
    std::vector<std::uint64_t> openTicks_;
    std::uint64_t now_ = 1000;
    bool virtualClock_ = false;
    bool noOwner_ = false;
};

} // namespace krv::test
