#include "tests/e2e/session_pair.h"

#include "tests/e2e/scripted_hardware.h"

#include <QTest>

namespace krv::test {

namespace {

constexpr int kRegistrationTimeoutMs = 30000;
constexpr int kStreamingTickMs = 16;
QString const kReady = QStringLiteral("Готов к подключению.");
QString const kAllow = QStringLiteral("Пароль подтверждён. Разрешите просмотр вашего экрана.");

void setError(QString* error, QString const& text)
{
    if (error)
        *error = text;
}

} // namespace

SessionPair::SessionPair()
{
    hostTick.setInterval(kStreamingTickMs);
    QObject::connect(&hostTick, &QTimer::timeout, [this] {
        if (hostHarness)
            host().drainDesktop();
    });
}

SessionPair::~SessionPair()
{
    hostTick.stop();
    viewerHarness.reset();
    hostHarness.reset();
}

bool SessionPair::enroll(CentralHarness& side, QString const& systemUuid, QString* error)
{
    scriptHardware(systemUuid);
    side.client().start();
    if (!side.waitForText(kReady, kRegistrationTimeoutMs)) {
        setError(error, QStringLiteral("not registered: ") + side.lastState().text + QLatin1Char('\n') +
                            QString::fromUtf8(server.log()) + QStringLiteral(" side ") + systemUuid);
        return false;
    }
    return true;
}

void SessionPair::wire(CentralClient& client, SessionReports& reports)
{
    client.onDesktopFrame = [&reports](QByteArray const& packet) { reports.frames.append(packet); };
    client.onRemoteInput = [&reports](RemoteInput const& event) { reports.inputs.append(event); };
    client.onKeyframeRequest = [&reports] { ++reports.keyframeRequests; };
    client.onPasswordSaved = [&reports](QString peer, bool saved) { reports.passwordsSaved.append({peer, saved}); };
    client.canAutoAccept = [&reports] { return reports.autoAccept; };
}

bool SessionPair::start(QStringList const& serverArguments, QString* error, bool directFeature)
{
    QString reason;
    // Unless asked for, the server keeps every session on the relay from the start, without a
    // route negotiation.
    QStringList arguments = serverArguments;
    if (!directFeature)
        arguments << QStringLiteral("--disable-feature") << QStringLiteral("direct_tcp_v1");
    if (!server.start(arguments, &reason)) {
        setError(error, reason);
        return false;
    }
    server.exportEnvironment();
    QString const url = server.controlUrl().toString();
    auto urlAt = [&](QString const& address, quint16 port) {
        return address.isEmpty() ? url
                                 : QStringLiteral("wss://%1:%2/korvane/v1/control")
                                       .arg(address)
                                       .arg(port != 0 ? port : server.port());
    };
    viewerHarness = std::make_unique<CentralHarness>(urlAt(viewerAddress, viewerPort));
    hostHarness = std::make_unique<CentralHarness>(urlAt(hostAddress, hostPort));
    wire(viewer(), viewerReports);
    wire(host(), hostReports);
    if (!enroll(*viewerHarness, QStringLiteral("session-viewer-uuid"), error) ||
        !enroll(*hostHarness, QStringLiteral("session-host-uuid"), error))
        return false;
    viewerId_ = viewer().storedId();
    hostId_ = host().storedId();
    if (!host().configureAccess(false, QString::fromLatin1(kPassword), 1, false)) {
        setError(error, QStringLiteral("host access password not stored"));
        return false;
    }
    hostTick.start();
    return true;
}

bool SessionPair::setUnattended(bool on, int rights)
{
    return host().configureAccess(on, QString(), rights, false);
}

QByteArray SessionPair::report()
{
    QString text = QStringLiteral("viewer: ") + viewerHarness->notices.join(QLatin1Char('|')) +
                   QStringLiteral("\nhost: ") + hostHarness->notices.join(QLatin1Char('|')) +
                   QStringLiteral("\nserver:\n") + QString::fromUtf8(server.log());
    return text.toUtf8();
}

void SessionPair::clearNotices()
{
    viewerHarness->notices.clear();
    hostHarness->notices.clear();
}

bool SessionPair::waitNotice(CentralHarness& side, QString const& text, int timeoutMs)
{
    return QTest::qWaitFor([&] { return side.notices.contains(text); }, timeoutMs);
}

bool SessionPair::open(int rights, QString const& password)
{
    clearNotices();
    viewer().requestSession(hostId_, password, rights, false);
    if (!waitNotice(*hostHarness, kAllow))
        return false;
    host().acceptSession(rights);
    return waitSecure();
}

bool SessionPair::waitSecure(int timeoutMs)
{
    return QTest::qWaitFor([&] { return viewer().secureReady() && host().secureReady(); }, timeoutMs);
}

bool SessionPair::waitClosed(int timeoutMs)
{
    return QTest::qWaitFor([&] { return viewer().sessionId.isEmpty() && host().sessionId.isEmpty(); }, timeoutMs);
}

} // namespace krv::test
