// The desktop state of the local session, on a scripted seat and on this machine's seat (a
// private Xvfb) scripted through its state file.
#include "media/desktop_state.h"
#include "media/dxgi_capture.h"
#include "platform/seat_session.h"
#include "tests/fakes/fake_seat_session.h"
#include "tests/support/test_environment.h"

#include <QtTest>

#include <functional>

using krv::DesktopState;
using krv::test::FakeSeatSession;
using SeatScript = std::function<void(FakeSeatSession&)>;
Q_DECLARE_METATYPE(SeatScript)

namespace {

constexpr krv::SessionId kOwn = krv::kSeatSession;
constexpr krv::SessionId kOther = 2;

FakeSeatSession::Session session(std::int32_t flags, QString const& user = QStringLiteral("tester"))
{
    FakeSeatSession::Session s;
    s.userName = user;
    s.info.sessionFlags = flags;
    return s;
}

// Changes one field of the own session.
SeatScript own(std::function<void(FakeSeatSession::Session&)> change)
{
    return [change](FakeSeatSession& seat) {
        FakeSeatSession::Session s = session(krv::kSessionUnlocked);
        change(s);
        seat.setSession(kOwn, s);
    };
}

} // namespace

class DesktopStateTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup();
    void observeSessionIds_data();
    void observeSessionIds();
    void scriptedSeat_data();
    void scriptedSeat();
    void pointerVisible_data();
    void pointerVisible();
    void stateFile_data();
    void stateFile();
};

void DesktopStateTest::cleanup()
{
    krv::SeatSession::setInstanceForTesting(nullptr);
    qunsetenv(krv::SeatStateFile::kVariable);
}

void DesktopStateTest::observeSessionIds_data()
{
    QTest::addColumn<quint32>("id");
    QTest::addColumn<quint64>("expected");
    QTest::newRow("session 0") << 0u << quint64(0);
    QTest::newRow("no session") << krv::kNoSession << quint64(0xFFFFFFFFu);
    QTest::newRow("unlocked") << kOwn << ((quint64(5) << 32) | kOwn);
    QTest::newRow("unknown session") << 77u << ((quint64(3) << 32) | 77u);
}

void DesktopStateTest::observeSessionIds()
{
    QFETCH(quint32, id);
    QFETCH(quint64, expected);
    FakeSeatSession seat;
    krv::SeatSession::setInstanceForTesting(&seat);
    QCOMPARE(krv::observeSession(id), expected);
}

void DesktopStateTest::scriptedSeat_data()
{
    QTest::addColumn<SeatScript>("script");
    QTest::addColumn<bool>("managed");
    QTest::addColumn<int>("expected");

    SeatScript const nothing = [](FakeSeatSession&) {};
    using S = FakeSeatSession::Session;
    QTest::newRow("ordinary") << nothing << false << int(DesktopState::ordinary);
    QTest::newRow("ordinary console") << nothing << true << int(DesktopState::ordinary);
    QTest::newRow("service session 0") << SeatScript([](FakeSeatSession& s) { s.setOwnSession(0); }) << false
                                       << int(DesktopState::unknown);
    QTest::newRow("service session 0, console")
        << SeatScript([](FakeSeatSession& s) { s.setOwnSession(0); }) << true << int(DesktopState::unknown);
    QTest::newRow("own session unknown") << SeatScript([](FakeSeatSession& s) { s.setOwnSession(std::nullopt); })
                                         << false << int(DesktopState::unknown);
    QTest::newRow("no console session") << SeatScript([](FakeSeatSession& s) {
        s.setConsoleSessions({krv::kNoSession});
    }) << true << int(DesktopState::disconnected);
    QTest::newRow("console shows another user") << SeatScript([](FakeSeatSession& s) {
        s.setSession(kOther, session(krv::kSessionUnlocked, QStringLiteral("other")));
        s.setConsoleSessions({kOther});
    }) << true << int(DesktopState::disconnected);
    QTest::newRow("another console ignored unmanaged")
        << SeatScript([](FakeSeatSession& s) { s.setConsoleSessions({kOther}); }) << false
        << int(DesktopState::ordinary);
    QTest::newRow("locked") << own([](S& s) { s.info.sessionFlags = krv::kSessionLocked; }) << false
                            << int(DesktopState::locked);
    QTest::newRow("locks between observations") << SeatScript([](FakeSeatSession& s) {
        s.onCall(FakeSeatSession::Call::openDesktop, 1, [&s] { s.setSessionFlags(kOwn, krv::kSessionLocked); });
    }) << false << int(DesktopState::unknown);
    QTest::newRow("unlocks between observations") << SeatScript([](FakeSeatSession& s) {
        s.setSessionFlags(kOwn, krv::kSessionLocked);
        s.onCall(FakeSeatSession::Call::openDesktop, 1, [&s] { s.setSessionFlags(kOwn, krv::kSessionUnlocked); });
    }) << false << int(DesktopState::locked);
    QTest::newRow("secure desktop") << SeatScript([](FakeSeatSession& s) { s.setDesktop(QStringLiteral("Winlogon")); })
                                    << false << int(DesktopState::protectedOrUnavailable);
    QTest::newRow("desktop cannot be opened") << SeatScript([](FakeSeatSession& s) { s.setDesktop(std::nullopt); })
                                              << false << int(DesktopState::protectedOrUnavailable);
    QTest::newRow("desktop name unreadable")
        << SeatScript([](FakeSeatSession& s) { s.setDesktop(QStringLiteral("Default"), true); }) << false
        << int(DesktopState::protectedOrUnavailable);
    QTest::newRow("desktop name too long for the buffer")
        << SeatScript([](FakeSeatSession& s) { s.setDesktop(QString(128, QLatin1Char('D'))); }) << false
        << int(DesktopState::protectedOrUnavailable);
    QTest::newRow("default in capitals") << SeatScript([](FakeSeatSession& s) {
        s.setDesktop(QStringLiteral("DEFAULT"));
    }) << false << int(DesktopState::ordinary);
    QTest::newRow("default in small letters")
        << SeatScript([](FakeSeatSession& s) { s.setDesktop(QStringLiteral("default")); }) << true
        << int(DesktopState::ordinary);
    QTest::newRow("active without user") << own([](S& s) { s.userName.clear(); }) << false
                                         << int(DesktopState::noLogon);
    QTest::newRow("disconnected") << own([](S& s) { s.connectState = krv::kConnectDisconnected; }) << false
                                  << int(DesktopState::disconnected);
    QTest::newRow("disconnected before a failed user query") << own([](S& s) {
        s.connectState = krv::kConnectDisconnected;
        s.userFails = true;
    }) << false << int(DesktopState::disconnected);
    QTest::newRow("connect state 3 bytes")
        << own([](S& s) { s.connectBytes = 3; }) << false << int(DesktopState::unknown);
    QTest::newRow("connect state query fails")
        << own([](S& s) { s.connectFails = true; }) << false << int(DesktopState::unknown);
    QTest::newRow("user name 1 byte") << own([](S& s) { s.userBytes = 1; }) << false << int(DesktopState::unknown);
    QTest::newRow("user query fails") << own([](S& s) { s.userFails = true; }) << false << int(DesktopState::unknown);
    QTest::newRow("extended record 23 bytes")
        << own([](S& s) { s.infoBytes = 23; }) << false << int(DesktopState::unknown);
    QTest::newRow("extended query fails")
        << own([](S& s) { s.infoFails = true; }) << false << int(DesktopState::unknown);
    QTest::newRow("extended record level 2")
        << own([](S& s) { s.info.level = 2; }) << false << int(DesktopState::unknown);
    QTest::newRow("extended record of another session")
        << own([](S& s) { s.info.sessionId = kOther; }) << false << int(DesktopState::unknown);
    QTest::newRow("extended record not active")
        << own([](S& s) { s.info.sessionState = krv::kConnectDisconnected; }) << false << int(DesktopState::unknown);
    QTest::newRow("session flags 2") << own([](S& s) { s.info.sessionFlags = 2; }) << false
                                     << int(DesktopState::unknown);
    QTest::newRow("session flags unknown")
        << own([](S& s) { s.info.sessionFlags = krv::kSessionUnknown; }) << false << int(DesktopState::unknown);
    QTest::newRow("smallest usable answers") << own([](S& s) {
        s.connectBytes = 4;
        s.userBytes = 2;
        s.infoBytes = 24;
    }) << false << int(DesktopState::ordinary);
    QTest::newRow("console changes while the own session is observed") << SeatScript([](FakeSeatSession& s) {
        s.setSession(kOther, session(krv::kSessionUnlocked));
        s.setConsoleSessions({kOwn, kOther});
    }) << true << int(DesktopState::unknown);
    QTest::newRow("console changes while another session is observed") << SeatScript([](FakeSeatSession& s) {
        s.setSession(kOther, session(krv::kSessionUnlocked));
        s.setConsoleSessions({kOther, kOwn});
    }) << true << int(DesktopState::disconnected);
    QTest::newRow("console detached before the second observation") << SeatScript([](FakeSeatSession& s) {
        s.setConsoleSessions({kOwn, kOwn, krv::kNoSession});
    }) << true << int(DesktopState::unknown);
    QTest::newRow("console session 0 at the second observation") << SeatScript([](FakeSeatSession& s) {
        s.setConsoleSessions({kOwn, kOwn, 0});
    }) << true << int(DesktopState::unknown);
    QTest::newRow("console moves to another session at the second observation") << SeatScript([](FakeSeatSession& s) {
        s.setSession(kOther, session(krv::kSessionUnlocked));
        s.setConsoleSessions({kOwn, kOwn, kOther});
    }) << true << int(DesktopState::unknown);
    QTest::newRow("console changes after the second observation") << SeatScript([](FakeSeatSession& s) {
        s.setSession(kOther, session(krv::kSessionUnlocked));
        s.setConsoleSessions({kOwn, kOwn, kOwn, kOther});
    }) << true << int(DesktopState::unknown);
}

void DesktopStateTest::scriptedSeat()
{
    QFETCH(SeatScript, script);
    QFETCH(bool, managed);
    QFETCH(int, expected);
    {
        FakeSeatSession seat;
        script(seat);
        krv::SeatSession::setInstanceForTesting(&seat);
        QCOMPARE(krv::observeLocalDesktopImpl(managed), expected);
        // Every buffer a query returned was freed; every desktop opened was closed.
        QCOMPARE(seat.calls(FakeSeatSession::Call::freeMemory), seat.successfulQueries());
        QCOMPARE(seat.openDesktops(), 0);
    }
    // The capture's check observes the session the process-wide flag selects.
    FakeSeatSession seat;
    script(seat);
    krv::SeatSession::setInstanceForTesting(&seat);
    krv::managedPhysicalConsole = managed;
    bool const ordinary = krv::DxgiCapture::ordinaryDesktop();
    krv::managedPhysicalConsole = false;
    QCOMPARE(ordinary, expected == DesktopState::ordinary);
}

void DesktopStateTest::pointerVisible_data()
{
    QTest::addColumn<bool>("showing");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<bool>("expected");
    QTest::newRow("showing") << true << false << true;
    QTest::newRow("hidden") << false << false << false;
    QTest::newRow("call fails") << true << true << false;
}

void DesktopStateTest::pointerVisible()
{
    QFETCH(bool, showing);
    QFETCH(bool, fails);
    QFETCH(bool, expected);
    FakeSeatSession seat;
    seat.setCursor(showing, fails);
    krv::SeatSession::setInstanceForTesting(&seat);
    QCOMPARE(krv::DxgiCapture::pointerVisible(), expected);
}

// This machine's seat under the private Xvfb, scripted by the state file another process could
// write as well.
void DesktopStateTest::stateFile_data()
{
    QTest::addColumn<QString>("lines");
    QTest::addColumn<bool>("managed");
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("pointerShown");
    QTest::newRow("no file") << QString() << false << int(DesktopState::ordinary) << true;
    QTest::newRow("empty file") << QStringLiteral("") << true << int(DesktopState::ordinary) << true;
    QTest::newRow("locked") << QStringLiteral("flags=0\n") << false << int(DesktopState::locked) << true;
    QTest::newRow("secure desktop") << QStringLiteral("desktop=Winlogon\n") << false
                                    << int(DesktopState::protectedOrUnavailable) << true;
    QTest::newRow("desktop closed") << QStringLiteral("desktop=\n") << false
                                    << int(DesktopState::protectedOrUnavailable) << true;
    QTest::newRow("service session") << QStringLiteral("session=0\n") << false << int(DesktopState::unknown) << true;
    QTest::newRow("console elsewhere") << QStringLiteral("console=2\n") << true << int(DesktopState::disconnected)
                                       << true;
    QTest::newRow("no console") << QStringLiteral("console=0xFFFFFFFF\n") << true << int(DesktopState::disconnected)
                                << true;
    QTest::newRow("nobody logged on") << QStringLiteral("user=\n") << false << int(DesktopState::noLogon) << true;
    QTest::newRow("disconnected") << QStringLiteral("connect=4\n") << false << int(DesktopState::disconnected) << true;
    QTest::newRow("pointer hidden") << QStringLiteral("cursor=0\nsession=5\n") << false << int(DesktopState::ordinary)
                                    << false;
}

void DesktopStateTest::stateFile()
{
    QFETCH(QString, lines);
    QFETCH(bool, managed);
    QFETCH(int, expected);
    QFETCH(bool, pointerShown);
    if (!lines.isNull()) {
        QString const path = krv::test::TestEnvironment::root() + QStringLiteral("/seat-state");
        QVERIFY(krv::SeatStateFile::write(path, lines));
        qputenv(krv::SeatStateFile::kVariable, QFile::encodeName(path));
    }
    QCOMPARE(krv::observeLocalDesktopImpl(managed), expected);
    QCOMPARE(krv::DxgiCapture::pointerVisible(), pointerShown);
}

KRV_TEST_XVFB_MAIN(DesktopStateTest)
#include "test_desktop_state.moc"
