// The agent's hand-over watchdog as a step over a scripted session table and clock, the session
// account it compares, the supervisor check over a scripted service manager and its matching
// rules, and the desktop-state names.
#include "app/agent_watchdog.h"
#include "app/windows_agent.h"
#include "platform/service_control.h"
#include "tests/fakes/fake_seat_session.h"
#include "tests/fakes/fake_service_control.h"
#include "tests/fakes/fake_session_directory.h"
#include "tests/support/test_environment.h"

#include <QtTest>

#include <functional>
#include <optional>

using krv::HandOverWatchdog;
using krv::SessionEntry;
using krv::SessionId;
using krv::test::FakeSeatSession;
using krv::test::FakeServiceControl;
using krv::test::FakeSessionDirectory;

namespace {

constexpr SessionId kConsole = 1;
constexpr SessionId kRemote = 2;
constexpr SessionId kOther = 3;

// One machine: the agent in `own`, the console's session and a third one, each with its user,
// domain and state; the enumeration lists `rows`.
struct Scene {
    std::optional<SessionId> own = kRemote;
    QList<SessionId> consoleAnswers{kConsole};
    std::uint32_t ownConnect = krv::kConnectActive;
    QString consoleUser = QStringLiteral("anna");
    QString consoleDomain = QStringLiteral("WORK");
    std::int32_t consoleFlags = krv::kSessionUnlocked;
    std::uint32_t consoleLevel = 1;
    SessionId consoleRecordId = 0; // 0: its own id
    std::optional<std::uint32_t> consoleRecordBytes;
    QString otherUser = QStringLiteral("anna");
    std::vector<SessionEntry> rows;
    bool enumerationFails = false;
    bool managed = false;
    bool supervisor = true;
};

void build(Scene const& scene, FakeSeatSession& seat, FakeSessionDirectory& directory)
{
    seat.setOwnSession(scene.own);
    seat.setConsoleSessions(scene.consoleAnswers);
    FakeSeatSession::Session own;
    own.connectState = scene.ownConnect;
    own.userName = QStringLiteral("anna");
    own.info.sessionFlags = krv::kSessionUnlocked;
    FakeSeatSession::Session console;
    console.userName = scene.consoleUser;
    console.info.level = scene.consoleLevel;
    console.info.sessionId = scene.consoleRecordId;
    console.info.sessionFlags = scene.consoleFlags;
    console.infoBytes = scene.consoleRecordBytes;
    FakeSeatSession::Session other;
    other.userName = scene.otherUser;
    other.info.sessionFlags = krv::kSessionUnlocked;
    seat.setSession(kRemote, own);
    seat.setSession(kConsole, console);
    seat.setSession(kOther, other);
    directory.setDomain(kRemote, QStringLiteral("WORK"));
    directory.setDomain(kConsole, scene.consoleDomain);
    directory.setDomain(kOther, QStringLiteral("work"));
    directory.setSessions(scene.rows);
    directory.setEnumerationFails(scene.enumerationFails);
}

// No console session; the agent's own session is disconnected; another session of `user` runs.
Scene elsewhere(std::uint32_t otherConnect = krv::kConnectActive)
{
    Scene scene;
    scene.consoleAnswers = {krv::kNoSession};
    scene.ownConnect = krv::kConnectDisconnected;
    scene.rows = {{0, krv::kConnectActive}, {kRemote, krv::kConnectDisconnected}, {kOther, otherConnect}};
    return scene;
}

// Breaks one step of the supervisor check on the scripted service manager.
using Fault = std::function<void(FakeServiceControl&)>;

} // namespace

Q_DECLARE_METATYPE(Scene)
Q_DECLARE_METATYPE(Fault)

class AgentWatchdogTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup()
    {
        krv::SeatSession::setInstanceForTesting(nullptr);
        krv::SessionDirectory::setInstanceForTesting(nullptr);
        krv::ServiceControl::setInstanceForTesting(nullptr);
    }

    void condition_data();
    void condition();
    void handsOverOnlyAfterFiveSecondsOfUnbrokenTicks();
    void sessionAccount_data();
    void sessionAccount();
    void supervisorRules_data();
    void supervisorRules();
    void supervisorCheck_data();
    void supervisorCheck();
    void desktopStateNames();
};

void AgentWatchdogTest::condition_data()
{
    QTest::addColumn<Scene>("scene");
    QTest::addColumn<bool>("met");

    auto with = [](auto change) {
        Scene scene;
        change(scene);
        return scene;
    };
    auto elsewhereWith = [](auto change) {
        Scene scene = elsewhere();
        change(scene);
        return scene;
    };
    QTest::newRow("unlocked console of the own account") << Scene{} << true;
    QTest::newRow("account differs only in case")
        << with([](Scene& s) { s.consoleUser = QStringLiteral("ANNA"); }) << true;
    QTest::newRow("console locked") << with([](Scene& s) { s.consoleFlags = krv::kSessionLocked; }) << false;
    QTest::newRow("console lock state unknown")
        << with([](Scene& s) { s.consoleFlags = krv::kSessionUnknown; }) << false;
    QTest::newRow("agent is the console") << with([](Scene& s) { s.own = kConsole; }) << false;
    QTest::newRow("agent in the services session") << with([](Scene& s) { s.own = 0; }) << false;
    QTest::newRow("own session unreadable") << with([](Scene& s) { s.own = std::nullopt; }) << false;
    QTest::newRow("console of another account")
        << with([](Scene& s) { s.consoleUser = QStringLiteral("bob"); }) << false;
    QTest::newRow("console without domain") << with([](Scene& s) { s.consoleDomain.clear(); }) << false;
    // The console is read once for the own session, then twice for the candidate.
    QTest::newRow("console changes between reads") << with([](Scene& s) {
        s.consoleAnswers = {kConsole, kConsole, kOther};
    }) << false;
    QTest::newRow("console record of level 2") << with([](Scene& s) { s.consoleLevel = 2; }) << false;
    QTest::newRow("console record of another session") << with([](Scene& s) { s.consoleRecordId = kOther; }) << false;
    QTest::newRow("console record too short") << with([](Scene& s) { s.consoleRecordBytes = 23; }) << false;
    QTest::newRow("supervisor not running") << with([](Scene& s) { s.supervisor = false; }) << false;

    QTest::newRow("active session of the account elsewhere") << elsewhere() << true;
    QTest::newRow("elsewhere, but the agent serves the console")
        << elsewhereWith([](Scene& s) { s.managed = true; }) << false;
    QTest::newRow("elsewhere, but the own session is active")
        << elsewhereWith([](Scene& s) { s.ownConnect = krv::kConnectActive; }) << false;
    QTest::newRow("elsewhere, but disconnected") << elsewhere(krv::kConnectDisconnected) << false;
    QTest::newRow("elsewhere, of another account")
        << elsewhereWith([](Scene& s) { s.otherUser = QStringLiteral("bob"); }) << false;
    QTest::newRow("elsewhere, enumeration fails")
        << elsewhereWith([](Scene& s) { s.enumerationFails = true; }) << false;
    QTest::newRow("elsewhere, supervisor not running")
        << elsewhereWith([](Scene& s) { s.supervisor = false; }) << false;
}

void AgentWatchdogTest::condition()
{
    QFETCH(Scene, scene);
    QFETCH(bool, met);
    FakeSeatSession seat;
    FakeSessionDirectory directory;
    build(scene, seat, directory);
    HandOverWatchdog watchdog;
    krv::SessionCalls const calls{seat, directory};
    bool const supervisor = scene.supervisor;
    QVERIFY(!watchdog.tick(
        calls, scene.managed, [supervisor] { return supervisor; }, 0));
    QCOMPARE(watchdog.counting(), met);
    QCOMPARE(seat.calls(FakeSeatSession::Call::freeMemory), seat.successfulQueries());
    QCOMPARE(directory.outstandingBuffers(), 0);
}

void AgentWatchdogTest::handsOverOnlyAfterFiveSecondsOfUnbrokenTicks()
{
    FakeSeatSession seat;
    FakeSessionDirectory directory;
    build(Scene{}, seat, directory);
    krv::SessionCalls const calls{seat, directory};
    bool supervisor = true;
    auto const running = [&supervisor] { return supervisor; };
    HandOverWatchdog watchdog;

    // The count starts at 0 and must exceed 4999 ms.
    for (qint64 now = 0; now < 5000; now += HandOverWatchdog::kPeriodMs)
        QVERIFY2(!watchdog.tick(calls, false, running, now), qPrintable(QString::number(now)));
    QVERIFY(watchdog.tick(calls, false, running, 5000));

    // A tick that fails (here: the console locks for one tick) starts the count again.
    HandOverWatchdog again;
    QVERIFY(!again.tick(calls, false, running, 0));
    seat.setSessionFlags(kConsole, krv::kSessionLocked);
    QVERIFY(!again.tick(calls, false, running, 2500));
    QVERIFY(!again.counting());
    seat.setSessionFlags(kConsole, krv::kSessionUnlocked);
    QVERIFY(!again.tick(calls, false, running, 3000));
    QVERIFY(!again.tick(calls, false, running, 7999));
    QVERIFY(again.tick(calls, false, running, 8000));

    // So does a tick on which the supervisor is not running.
    HandOverWatchdog unsupervised;
    QVERIFY(!unsupervised.tick(calls, false, running, 0));
    supervisor = false;
    QVERIFY(!unsupervised.tick(calls, false, running, 4000));
    supervisor = true;
    QVERIFY(!unsupervised.tick(calls, false, running, 6000));
    QVERIFY(unsupervised.tick(calls, false, running, 11000));
}

void AgentWatchdogTest::sessionAccount_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<bool>("userFails");
    QTest::addColumn<QString>("account");

    QTest::newRow("domain and user") << QStringLiteral("anna") << QStringLiteral("WORK") << false
                                     << QStringLiteral("WORK\\anna");
    QTest::newRow("empty domain") << QStringLiteral("anna") << QString() << false << QString();
    QTest::newRow("empty user") << QString() << QStringLiteral("WORK") << false << QString();
    QTest::newRow("user query fails") << QStringLiteral("anna") << QStringLiteral("WORK") << true << QString();
}

void AgentWatchdogTest::sessionAccount()
{
    QFETCH(QString, user);
    QFETCH(QString, domain);
    QFETCH(bool, userFails);
    QFETCH(QString, account);
    FakeSeatSession seat;
    FakeSessionDirectory directory;
    FakeSeatSession::Session session;
    session.userName = user;
    session.userFails = userFails;
    seat.setSession(kOther, session);
    directory.setDomain(kOther, domain);
    seat.setOwnSession(kOther);
    krv::SeatSession::setInstanceForTesting(&seat);
    krv::SessionDirectory::setInstanceForTesting(&directory);

    QString out = QStringLiteral("unchanged");
    QCOMPARE(krv::sessionAccount(kOther, out), !account.isEmpty());
    QCOMPARE(out, account.isEmpty() ? QStringLiteral("unchanged") : account);
    QCOMPARE(seat.calls(FakeSeatSession::Call::freeMemory), seat.successfulQueries());
    QCOMPARE(directory.outstandingBuffers(), 0);
}

void AgentWatchdogTest::supervisorRules_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("path");
    QTest::addColumn<std::optional<QString>>("w6432");
    QTest::addColumn<bool>("matches");

    QString const sid = QStringLiteral("S-1-5-21-7");
    QString const service = QStringLiteral("\"C:\\Program Files\\KorvaneService\\KorvaneService.exe\" ") + sid;
    std::optional<QString> const folder = QStringLiteral("C:\\Program Files");
    QString const system = QStringLiteral("LocalSystem");
    QTest::newRow("service folder") << system << service << folder << true;
    QTest::newRow("system folder") << system
                                   << QStringLiteral("\"C:\\Program Files\\KorvaneSystem\\KorvaneService.exe\" ") + sid
                                   << folder << true;
    QTest::newRow("path and account in other case")
        << QStringLiteral("localsystem")
        << QStringLiteral("\"c:\\program files\\korvaneservice\\KORVANESERVICE.EXE\" ") + sid << folder << true;
    QTest::newRow("other account") << QStringLiteral("NT AUTHORITY\\LocalService") << service << folder << false;
    QTest::newRow("no path") << system << QString() << folder << false;
    QTest::newRow("no quotes") << system
                               << QStringLiteral("C:\\Program Files\\KorvaneService\\KorvaneService.exe ") + sid
                               << folder << false;
    QTest::newRow("no closing quote") << system
                                      << QStringLiteral("\"C:\\Program Files\\KorvaneService\\KorvaneService.exe ") +
                                             sid
                                      << folder << false;
    QTest::newRow("another program") << system
                                     << QStringLiteral("\"C:\\Program Files\\Other\\KorvaneService.exe\" ") + sid
                                     << folder << false;
    QTest::newRow("second argument") << system << service + QStringLiteral(" --debug") << folder << false;
    QTest::newRow("two blanks") << system << QString(service).replace(QStringLiteral("\" "), QStringLiteral("\"  "))
                                << folder << false;
    QTest::newRow("SID in other case") << system << QString(service).replace(sid, sid.toLower()) << folder << false;
    QTest::newRow("another user's SID") << system << QString(service).append(QLatin1Char('1')) << folder << false;
    QTest::newRow("ProgramW6432 missing: ProgramFiles") << system << service << std::optional<QString>() << true;
    QTest::newRow("ProgramW6432 too long: ProgramFiles")
        << system << service << std::optional<QString>(QString(32768, QLatin1Char('x'))) << true;
    QTest::newRow("ProgramW6432 empty") << system << service << std::optional<QString>(QString()) << false;
    QTest::newRow("ProgramW6432 elsewhere")
        << system << service << std::optional<QString>(QStringLiteral("D:\\Apps")) << false;
}

void AgentWatchdogTest::supervisorRules()
{
    QFETCH(QString, account);
    QFETCH(QString, path);
    QFETCH(std::optional<QString>, w6432);
    QFETCH(bool, matches);
    QCOMPARE(krv::supervisorConfigMatches(account, path, w6432, QStringLiteral("C:\\Program Files"),
                                          QStringLiteral("S-1-5-21-7")),
             matches);
}

void AgentWatchdogTest::supervisorCheck_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<bool>("running");
    // Each row breaks one step of the check.
    QTest::newRow("every step holds") << Fault([](FakeServiceControl&) {}) << true;
    QTest::newRow("no SID") << Fault([](FakeServiceControl& s) { s.sidFails = true; }) << false;
    QTest::newRow("no service manager") << Fault([](FakeServiceControl& s) { s.managerFails = true; }) << false;
    QTest::newRow("no such service") << Fault([](FakeServiceControl& s) { s.serviceMissing = true; }) << false;
    QTest::newRow("service stopped") << Fault([](FakeServiceControl& s) { s.state = krv::servicestate::kStopped; })
                                     << false;
    QTest::newRow("configuration of 0 bytes") << Fault([](FakeServiceControl& s) { s.neededBytes = 0; }) << false;
    QTest::newRow("configuration over 32768 bytes")
        << Fault([](FakeServiceControl& s) { s.neededBytes = 32769; }) << false;
    QTest::newRow("configuration query fails") << Fault([](FakeServiceControl& s) { s.fillFails = true; }) << false;
    QTest::newRow("configuration of another account")
        << Fault([](FakeServiceControl& s) { s.config.startAccount = QStringLiteral("LocalService"); }) << false;
}

void AgentWatchdogTest::supervisorCheck()
{
    QFETCH(Fault, fault);
    QFETCH(bool, running);
    FakeServiceControl services;
    fault(services);
    qputenv("ProgramW6432", "C:\\Program Files");
    krv::ServiceControl::setInstanceForTesting(&services);
    QCOMPARE(krv::ownerSupervisorRunning(), running);
    QCOMPARE(services.closed, services.opened);
    qunsetenv("ProgramW6432");
}

void AgentWatchdogTest::desktopStateNames()
{
    QStringList const names = {QStringLiteral("unknown"),
                               QStringLiteral("no-console"),
                               QStringLiteral("no-logon"),
                               QStringLiteral("disconnected"),
                               QStringLiteral("unknown"),
                               QStringLiteral("locked"),
                               QStringLiteral("unlocked-desktop-unverified"),
                               QStringLiteral("protected-or-unavailable"),
                               QStringLiteral("ordinary"),
                               QStringLiteral("unknown")};
    for (int code = -1; code <= 8; ++code)
        QCOMPARE(krv::desktopStateName(code), names.at(code + 1));
    // The machine itself has no service for this user.
    QVERIFY(!krv::ownerSupervisorRunning());
}

KRV_TEST_MAIN(AgentWatchdogTest)
#include "test_agent_watchdog.moc"
