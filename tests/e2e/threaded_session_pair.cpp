#include "tests/e2e/threaded_session_pair.h"

#include "central/client_support.h"
#include "central/desktop_fragments.h"
#include "tests/e2e/scripted_hardware.h"
#include "tests/e2e/session_pair.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace krv::test {

namespace {

constexpr int kRegistrationTimeoutMs = 30000;
constexpr int kSecureTimeoutMs = 30000;
constexpr int kStreamingTickMs = 16;
constexpr int kSessionRights = 1;
// How often a wait looks at the other threads' state or its deadline.
constexpr int kPollMs = 20;
constexpr int kWakeMs = 100;
// Bare messages are fragments of the size the client sends, queued up to the client's limit.
constexpr qsizetype kFragmentSize = 8192;
constexpr qint64 kRelayWritableLimit = 32767;
constexpr char kPassword[] = "korvane-threaded-pass";
QString const kAllow = QStringLiteral("Пароль подтверждён. Разрешите просмотр вашего экрана.");

void setError(QString* error, QString const& text)
{
    if (error)
        *error = text;
}

} // namespace

EventThread::EventThread(QString const& name) : context_(new QObject)
{
    thread_.setObjectName(name);
    context_->moveToThread(&thread_);
    QObject::connect(&thread_, &QThread::finished, context_, &QObject::deleteLater);
    thread_.start();
}

EventThread::~EventThread()
{
    thread_.quit();
    thread_.wait();
}

// One session's two clients, each created, used and destroyed on its own side's thread.
struct ThreadedSessionPair::Session {
    std::unique_ptr<CentralHarness> viewer;
    std::unique_ptr<CentralHarness> host;
    // The window's 16 ms streaming tick at the host: drains a pending desktop packet.
    std::unique_ptr<QTimer> hostTick;
};

ThreadedSessionPair::ThreadedSessionPair()
    : viewerThread_(QStringLiteral("viewer")), hostThread_(QStringLiteral("host")), path_(std::make_unique<Session>()),
      bare_(std::make_unique<Session>())
{}

ThreadedSessionPair::~ThreadedSessionPair()
{
    for (Session* session : {path_.get(), bare_.get()}) {
        viewerThread_.call([session] { session->viewer.reset(); });
        hostThread_.call([session] {
            session->hostTick.reset();
            session->host.reset();
        });
    }
}

bool ThreadedSessionPair::enroll(EventThread& thread, std::unique_ptr<CentralHarness>& side, QString const& systemUuid,
                                 QString* error)
{
    QString const url = server_.controlUrl().toString();
    // One side at a time: the scripted hardware is one setting for the whole process.
    bool const ready = thread.call([&] {
        side = std::make_unique<CentralHarness>(url);
        scriptHardware(systemUuid);
        side->client().start();
        return side->waitForText(texts::kReadyText, kRegistrationTimeoutMs);
    });
    if (!ready)
        setError(error, QStringLiteral("%1 not registered:\n%2").arg(systemUuid, QString::fromUtf8(server_.log())));
    return ready;
}

bool ThreadedSessionPair::open(Session& session, QString const& name, QString* error)
{
    if (!enroll(viewerThread_, session.viewer, name + QStringLiteral("-viewer-uuid"), error) ||
        !enroll(hostThread_, session.host, name + QStringLiteral("-host-uuid"), error))
        return false;
    QString const hostId = hostThread_.call([&] {
        CentralClient& host = session.host->client();
        session.hostTick = std::make_unique<QTimer>();
        session.hostTick->setInterval(kStreamingTickMs);
        QObject::connect(session.hostTick.get(), &QTimer::timeout, &host, [&host] { host.drainDesktop(); });
        session.hostTick->start();
        return host.configureAccess(false, QString::fromLatin1(kPassword), kSessionRights, false) ? host.storedId()
                                                                                                  : QString();
    });
    if (hostId.isEmpty()) {
        setError(error, name + QStringLiteral(": host access password not stored"));
        return false;
    }
    viewerThread_.call([&] {
        session.viewer->client().requestSession(hostId, QString::fromLatin1(kPassword), kSessionRights, false);
    });
    bool const accepted = hostThread_.call([&] {
        if (!SessionPair::waitNotice(*session.host, kAllow))
            return false;
        session.host->client().acceptSession(kSessionRights);
        return true;
    });
    QElapsedTimer clock;
    clock.start();
    auto const secure = [&] {
        return viewerThread_.call([&] { return session.viewer->client().secureReady(); }) &&
               hostThread_.call([&] { return session.host->client().secureReady(); });
    };
    while (accepted && !secure() && !clock.hasExpired(kSecureTimeoutMs))
        QThread::msleep(kPollMs);
    if (!accepted || !secure()) {
        setError(error, name + QStringLiteral(": session not secure:\n") + QString::fromUtf8(server_.log()));
        return false;
    }
    return true;
}

void ThreadedSessionPair::releaseRelaySockets(Session& session)
{
    hostThread_.call([&] {
        CentralClient& host = session.host->client();
        host.relaySocket.disconnect(&host);
        QObject::connect(&host.relaySocket, &QWebSocket::bytesWritten, hostThread_.context(), [this] { drainBare(); });
    });
    viewerThread_.call([&] {
        CentralClient& viewer = session.viewer->client();
        viewer.relaySocket.disconnect(&viewer);
        QObject::connect(&viewer.relaySocket, &QWebSocket::binaryMessageReceived, viewerThread_.context(),
                         [this](QByteArray const& bytes) {
                             assembly_ += bytes;
                             if (assembly_.size() < bareExpected_)
                                 return;
                             if (assembly_.size() == bareExpected_)
                                 deliver(assembly_);
                             else
                                 fail();
                             assembly_.clear();
                         });
    });
}

bool ThreadedSessionPair::start(QString* error)
{
    QString reason;
    if (!server_.start({QStringLiteral("--disable-feature"), QStringLiteral("direct_tcp_v1")}, &reason)) {
        setError(error, reason);
        return false;
    }
    server_.exportEnvironment();
    if (!open(*path_, QStringLiteral("path"), error) || !open(*bare_, QStringLiteral("bare"), error))
        return false;
    viewerThread_.call(
        [this] { path_->viewer->client().onDesktopFrame = [this](QByteArray const& packet) { deliver(packet); }; });
    releaseRelaySockets(*bare_);
    if (!inner_.begin() || !inner_.handshake()) {
        setError(error, QStringLiteral("inner channel handshake failed"));
        return false;
    }
    return true;
}

bool ThreadedSessionPair::carry(Carrier carrier, QByteArray const& packet)
{
    arrived_ = failed_ = false;
    switch (carrier) {
    case Carrier::sessionPath:
        hostThread_.post([this, packet] { sendOnPath(packet); });
        break;
    case Carrier::bareRelay:
        bareExpected_ = packet.size();
        hostThread_.post([this, packet] {
            bareOutgoing_ = packet;
            bareOffset_ = 0;
            drainBare();
        });
        break;
    case Carrier::innerChannel:
        hostThread_.post([this, packet] { sendOnInnerChannel(packet); });
        break;
    }
    QElapsedTimer clock;
    clock.start();
    QTimer wake;
    wake.start(kWakeMs);
    while (!arrived_ && !failed_ && !clock.hasExpired(kWaitMs))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return arrived_ && !failed_ && delivered_.size() == packet.size();
}

void ThreadedSessionPair::sendOnPath(QByteArray const& packet)
{
    CentralClient& host = path_->host->client();
    if (!host.desktopWritable()) {
        // The carrier is still busy with earlier bytes: try again shortly.
        QTimer::singleShot(1, hostThread_.context(), [this, packet] { sendOnPath(packet); });
        return;
    }
    if (!host.sendDesktopFrame(packet))
        fail();
}

void ThreadedSessionPair::drainBare()
{
    QWebSocket& socket = bare_->host->client().relaySocket;
    while (bareOffset_ < bareOutgoing_.size() && socket.bytesToWrite() <= kRelayWritableLimit) {
        qsizetype const size = std::min(kFragmentSize, bareOutgoing_.size() - bareOffset_);
        socket.sendBinaryMessage(bareOutgoing_.sliced(bareOffset_, size));
        bareOffset_ += size;
    }
}

void ThreadedSessionPair::sendOnInnerChannel(QByteArray const& packet)
{
    for (qsizetype offset = 0; offset < packet.size();) {
        int flags = 0;
        QByteArrayView const fragment = desktopFragment(packet, offset, flags);
        if (!inner_.host.sendDesktopChunk(fragment, flags))
            return fail();
        offset += fragment.size();
        viewerThread_.post([this, wire = inner_.host.takeWire()] {
            if (!inner_.viewer.feed(wire) || !inner_.viewer.pump())
                return fail();
            QByteArray chunk;
            QByteArray whole;
            int flags = 0;
            while (inner_.viewer.receiveDesktopChunk(chunk, flags)) {
                Reassembly const result = reassembleFragment(assembly_, assembling_, chunk, flags, whole);
                if (result == Reassembly::Invalid)
                    return fail();
                if (result == Reassembly::Complete)
                    deliver(whole);
            }
        });
    }
}

void ThreadedSessionPair::deliver(QByteArray const& packet)
{
    QMetaObject::invokeMethod(
        &caller_,
        [this, packet] {
            delivered_ = packet;
            arrived_ = true;
        },
        Qt::QueuedConnection);
}

void ThreadedSessionPair::fail()
{
    QMetaObject::invokeMethod(
        &caller_, [this] { failed_ = true; }, Qt::QueuedConnection);
}

} // namespace krv::test
