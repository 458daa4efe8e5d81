// A viewer and a host central client, each on a thread of its own with an event loop of its own
// as in two desktop programs, in secure sessions through one KorvaneDevCentral on loopback, and
// three ways to carry a desktop packet from the host's thread to the viewer's: the whole session
// path, bare relay messages and the inner channel alone. Shared by the session path benchmark
// and its test.
#pragma once

#include "tests/central/central_harness.h"
#include "tests/security/inner_tls_pair.h"
#include "tests/support/devcentral_process.h"

#include <QByteArray>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>
#include <type_traits>

namespace krv::test {

// A thread running its own event loop, and work handed to it.
class EventThread {
public:
    explicit EventThread(QString const& name);
    ~EventThread();
    EventThread(EventThread const&) = delete;
    EventThread& operator=(EventThread const&) = delete;

    // Queues `work` on the thread.
    template <typename Work> void post(Work work)
    {
        QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection);
    }
    // Runs `work` on the thread, waits for it and returns its result.
    template <typename Work> auto call(Work work) -> decltype(work())
    {
        if constexpr (std::is_void_v<decltype(work())>) {
            QMetaObject::invokeMethod(context_, work, Qt::BlockingQueuedConnection);
        } else {
            decltype(work()) result{};
            QMetaObject::invokeMethod(
                context_, [&] { result = work(); }, Qt::BlockingQueuedConnection);
            return result;
        }
    }
    // An object that lives on the thread, as the context of connections made there.
    QObject* context() const { return context_; }

private:
    QThread thread_;
    QObject* context_;
};

enum class Carrier {
    // Host client, inner TLS, the host's relay socket, the server's relay, the viewer's relay
    // socket, viewer client: what a session does.
    sessionPath,
    // The same packet as binary messages of one fragment each, with the client's back-pressure,
    // between the relay sockets of a second session that its clients let go of: no TLS.
    bareRelay,
    // Fragments, records, encryption and reassembly by the inner channel's two ends on the two
    // threads, the wire bytes handed between the threads: no sockets, no server.
    innerChannel,
};

class ThreadedSessionPair {
public:
    static constexpr int kWaitMs = 20000;

    ThreadedSessionPair();
    ~ThreadedSessionPair();
    ThreadedSessionPair(ThreadedSessionPair const&) = delete;
    ThreadedSessionPair& operator=(ThreadedSessionPair const&) = delete;

    // Starts the server (its direct route off), registers both sessions' clients, opens both
    // sessions and handshakes the inner channel. False with a reason on failure.
    bool start(QString* error);

    // Carries `packet` by `carrier` and waits until the viewer's thread has it whole; false on
    // failure or after kWaitMs. Runs the calling thread's event loop while it waits.
    bool carry(Carrier carrier, QByteArray const& packet);
    // The packet the viewer's thread put together last.
    QByteArray const& delivered() const { return delivered_; }

private:
    struct Session;

    bool open(Session& session, QString const& name, QString* error);
    bool enroll(EventThread& thread, std::unique_ptr<CentralHarness>& side, QString const& systemUuid, QString* error);
    void releaseRelaySockets(Session& session);
    // On the host's thread: each carrier's sending.
    void sendOnPath(QByteArray const& packet);
    void drainBare();
    void sendOnInnerChannel(QByteArray const& packet);
    // On the viewer's thread: a whole packet is there. From either side's thread: the carrier failed.
    void deliver(QByteArray const& packet);
    void fail();

    DevCentralProcess server_;
    EventThread viewerThread_;
    EventThread hostThread_;
    std::unique_ptr<Session> path_;
    std::unique_ptr<Session> bare_;
    // Each end is used only on its own side's thread once the handshake is done.
    InnerTlsPair inner_;

    // Host's thread: the bare packet and how much of it went out.
    QByteArray bareOutgoing_;
    qsizetype bareOffset_ = 0;
    // Viewer's thread: the packet being put together by the bare relay and the inner channel.
    QByteArray assembly_;
    bool assembling_ = false;
    // The size of the bare packet on its way, set before the host's thread is told to send it.
    std::atomic<qsizetype> bareExpected_ = 0;

    // Calling thread: set by events the viewer's thread posts to `caller_`.
    QObject caller_;
    bool arrived_ = false;
    bool failed_ = false;
    QByteArray delivered_;
};

} // namespace krv::test
