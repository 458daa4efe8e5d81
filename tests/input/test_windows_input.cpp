/*
 * Checks how WindowsInput turns a viewer's events into injected input, using a fake injection
 * backend that records what was sent in place of a real desktop. InputGeometry is tested alone
 * with tables and a full sweep; the gate tests then arm a Host, apply events and compare the
 * textual trace of what went out. FakeInputState is shared by the test and the injector, so a test
 * can change the monitor, locally held keys or failing calls in mid-run. The later tests cover who
 * may release held input, when, and what is remembered if a release does not get through.
 */
#include "input/windows_input.h"

#include "tests/fakes/fake_input_injection.h"
#include "tests/input/input_trace.h"
#include "tests/support/test_environment.h"

#include <QThread>
#include <QtTest>

#include <memory>

using namespace krv;
using namespace krv::test;

namespace {

// One event together with the answer apply() must give for it.
struct Step {
    RemoteInput event;
    bool accepted;
};

// The host's view of one injector over the fake desktop, with a desktop state the test switches.
struct Host {
    // Held jointly with the fake injection, which moves into the injector, so the test can still
    // steer it and can read the trace even after `input` is destroyed.
    std::shared_ptr<FakeInputState> state = std::make_shared<FakeInputState>();
    std::shared_ptr<bool> ordinary = std::make_shared<bool>(true);
    std::unique_ptr<WindowsInput> input;

    Host()
    {
        // The predicate captures its own copy of the shared pointer, so a later write to
        // `*ordinary` is seen the next time the injector asks.
        input = std::make_unique<WindowsInput>(std::make_unique<FakeInputInjection>(state),
                                               [flag = ordinary] { return *flag; });
    }
    QStringList sent() const { return describe(state->sent); }
};

} // namespace

// Has to stand at global scope, since it specializes a Qt template, and before the addColumn and
// QFETCH calls that use the type.
Q_DECLARE_METATYPE(QVector<Step>)

class WindowsInputTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void geometry_data();
    void geometry();
    void absoluteRoundTrip();
    void gate_data();
    void gate();
    void armRequiresOrdinaryDesktopAndPrimaryMonitor();
    void monitorChangeRefusesNextEvent();
    void releaseAllKeepsArmed();
    void releaseOnAnotherThreadDisarms();
    void releaseWaitsForOrdinaryDesktop();
    void failedReleaseForgetsOnlyWhatWasSent();
    void destructorReleasesAndReportsFailure();
};

void WindowsInputTest::geometry_data()
{
    QTest::addColumn<QRect>("rect");
    QTest::addColumn<QPoint>("normalized");
    QTest::addColumn<QPoint>("pixel");
    QTest::addColumn<QPoint>("absolute");

    QRect const fullHd(0, 0, 1920, 1080);
    // The absolute value aims at the middle of the pixel: floor((2 * pixel + 1) * 65536 / (2 *
    // side)). For x, 32768 * 1920 / 65536 is pixel 960, and 1921 * 65536 / 3840 gives 32785; for
    // y, pixel 540 gives 1081 * 65536 / 2160, which is 32798.
    QTest::newRow("centre") << fullHd << QPoint(32768, 32768) << QPoint(960, 540) << QPoint(32785, 32798);
    QTest::newRow("origin") << fullHd << QPoint(0, 0) << QPoint(0, 0) << QPoint(17, 30);
    QTest::newRow("last pixel") << fullHd << QPoint(65535, 65535) << QPoint(1919, 1079) << QPoint(65518, 65505);
    // Input outside 0..65535 is pulled to the nearest end before scaling, so 70000 acts as 65535
    // and gives row 1079.
    QTest::newRow("clamped") << fullHd << QPoint(-5, 70000) << QPoint(0, 1079) << QPoint(17, 65505);
    // At a side of 32768 the middle of the last pixel is exactly 65535, the top of the range. The
    // one-pixel side has its middle at 32768.
    QTest::newRow("largest side") << QRect(0, 0, 32768, 1) << QPoint(65535, 0) << QPoint(32767, 0)
                                  << QPoint(65535, 32768);
    // One past the largest side. An unusable rectangle gives the null point from both functions,
    // as in the two rows below.
    QTest::newRow("too wide") << QRect(0, 0, 32769, 1) << QPoint(100, 0) << QPoint() << QPoint();
    QTest::newRow("not at origin") << QRect(1, 0, 800, 600) << QPoint(100, 0) << QPoint() << QPoint();
    // Corners (0,0) and (-1,-1) make a QRect of width and height 0.
    QTest::newRow("empty") << QRect(QPoint(0, 0), QPoint(-1, -1)) << QPoint(100, 0) << QPoint() << QPoint();
}

void WindowsInputTest::geometry()
{
    QFETCH(QRect, rect);
    QFETCH(QPoint, normalized);
    QFETCH(QPoint, pixel);
    QFETCH(QPoint, absolute);
    InputGeometry const geometry{rect};
    QCOMPARE(geometry.pixel(normalized.x(), normalized.y()), pixel);
    QCOMPARE(geometry.absolute(normalized.x(), normalized.y()), absolute);
}

// The desktop's reading of an absolute coordinate lands on the pixel the host aimed at, for every
// normalized value and monitor sides up to the largest.
void WindowsInputTest::absoluteRoundTrip()
{
    for (int side : {1, 2, 3, 640, 1080, 1366, 1920, 4095, 32768}) {
        InputGeometry const geometry{QRect(0, 0, side, side)};
        for (int value = 0; value <= 65535; ++value) {
            QPoint const pixel = geometry.pixel(value, value);
            QPoint const absolute = geometry.absolute(value, value);
            // Side and value are the same on both axes, so comparing x is enough.
            if (absoluteToPixel(absolute.x(), side) != pixel.x())
                QFAIL(qPrintable(QStringLiteral("side %1 value %2").arg(side).arg(value)));
        }
    }
}

void WindowsInputTest::gate_data()
{
    QTest::addColumn<QVector<Step>>("steps");
    QTest::addColumn<QSet<int>>("localDown");
    // Numbers of the injection calls that fail, counted from 1. A failed call leaves no entry in
    // the trace.
    QTest::addColumn<QSet<int>>("failingCalls");
    QTest::addColumn<QStringList>("sent");
    QTest::addColumn<bool>("armedAfter");

    QSet<int> const none;
    QTest::newRow("move to the centre") << QVector<Step>{{moveTo(32768, 32768), true}} << none << none
                                        << QStringList{"mouse 8001 32785,32798 0"} << true;
    // Refusing an event also disarms and lets go of what the viewer holds, buttons before keys.
    // Key 0x41 itself gets no release, because it belongs to the local user.
    QTest::newRow("a press of a key the local user holds releases what the viewer held")
        << QVector<Step>{{keyEvent(0xA0, true), true}, {buttonEvent(1, true), true}, {keyEvent(0x41, true), false}}
        << QSet<int>{0x41} << none << QStringList{"key 2a down", "mouse 0002 0,0 0", "mouse 0004 0,0 0", "key 2a up"}
        << false;
    // A repeated key press is sent again, yet one release ends it: the second release of 0x41
    // finds nothing held and is accepted without output.
    QTest::newRow("a second press repeats, a release never pressed sends nothing")
        << QVector<Step>{{keyEvent(0x41, true), true},
                         {keyEvent(0x41, true), true},
                         {keyEvent(0x42, false), true},
                         {keyEvent(0x41, false), true},
                         {keyEvent(0x41, false), true}}
        << none << none << QStringList{"key 1e down", "key 1e down", "key 1e up"} << true;
    QTest::newRow("generic shift refused")
        << QVector<Step>{{keyEvent(0x10, true), false}} << none << none << QStringList{} << false;
    QTest::newRow("pause refused") << QVector<Step>{{keyEvent(0x13, true), false}} << none << none << QStringList{}
                                   << false;
    QTest::newRow("separator has no scan code")
        << QVector<Step>{{keyEvent(0x6C, true), false}} << none << none << QStringList{} << false;
    QTest::newRow("left shift accepted") << QVector<Step>{{keyEvent(0xA0, true), true}, {keyEvent(0xA0, false), true}}
                                         << none << none << QStringList{"key 2a down", "key 2a up"} << true;
    // The refused plain form of the key still leads to the release of the extended press that came
    // before it.
    QTest::newRow("right control needs the extended flag")
        << QVector<Step>{{keyEvent(0xA3, true, true), true}, {keyEvent(0xA3, true, false), false}} << none << none
        << QStringList{"key e01d down", "key e01d up"} << false;
    // The two forms have different scan codes, so the second press goes out as a key of its own.
    QTest::newRow("delete in both forms")
        << QVector<Step>{{keyEvent(0x2E, true, false), true}, {keyEvent(0x2E, true, true), true}} << none << none
        << QStringList{"key 53 down", "key e053 down"} << true;
    QTest::newRow("print screen is extended") << QVector<Step>{{keyEvent(0x2C, true, true), true},
                                                               {keyEvent(0x2C, false, true), true},
                                                               {keyEvent(0x2C, true, false), false}}
                                              << none << none << QStringList{"key e037 down", "key e037 up"} << false;
    QTest::newRow("a button the local user holds is refused")
        << QVector<Step>{{buttonEvent(2, true), false}} << QSet<int>{buttonkey::kRight} << none << QStringList{}
        << false;
    // Unlike a key, a held button is not pressed again when its press repeats.
    QTest::newRow("buttons: repeats and stray releases send nothing")
        << QVector<Step>{{buttonEvent(2, true), true},
                         {buttonEvent(2, true), true},
                         {buttonEvent(3, false), true},
                         {buttonEvent(2, false), true}}
        << none << none << QStringList{"mouse 0008 0,0 0", "mouse 0010 0,0 0"} << true;
    QTest::newRow("wheels") << QVector<Step>{{wheelEvent(-240), true}, {wheelEvent(120, true), true}} << none << none
                            << QStringList{"mouse 0800 0,0 -240", "mouse 1000 0,0 120"} << true;
    QTest::newRow("a character while a button is held is refused and releases it")
        << QVector<Step>{{buttonEvent(1, true), true}, {textEvent(U'x'), false}} << none << none
        << QStringList{"mouse 0002 0,0 0", "mouse 0004 0,0 0"} << false;
    // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give d83d and its lower ten,
    // 0x200, give de00; each unit is pressed and released before the next.
    QTest::newRow("a character above the plane goes as two units")
        << QVector<Step>{{textEvent(U'\U0001F600'), true}} << none << none
        << QStringList{"unit d83d down", "unit d83d up", "unit de00 down", "unit de00 up"} << true;
    QTest::newRow("a failed unit press sends no release")
        << QVector<Step>{{textEvent(U'ж'), false}} << none << QSet<int>{1} << QStringList{} << false;
    // Call 1 presses the unit and call 2, its release, fails. The unit counts as held, so the
    // refusal sends the release once more as call 3, the one in the trace.
    QTest::newRow("a failed unit release is released again")
        << QVector<Step>{{textEvent(U'ж'), false}} << none << QSet<int>{2}
        << QStringList{"unit 0436 down", "unit 0436 up"} << false;
    QTest::newRow("a failed key press refuses")
        << QVector<Step>{{keyEvent(0x41, true), false}} << none << QSet<int>{1} << QStringList{} << false;
    QTest::newRow("an invalid event refuses")
        << QVector<Step>{{keyEvent(0x41, true), true}, {RemoteInput{RemoteInput::Wheel, 0, 0, 0}, false}} << none
        << none << QStringList{"key 1e down", "key 1e up"} << false;
    // The first refusal disarms, after which even a release-all event is turned down.
    QTest::newRow("nothing is taken once disarmed")
        << QVector<Step>{{keyEvent(0x13, true), false}, {moveTo(0, 0), false}, {releaseAllEvent(), false}} << none
        << none << QStringList{} << false;
}

void WindowsInputTest::gate()
{
    QFETCH(QVector<Step>, steps);
    QFETCH(QSet<int>, localDown);
    QFETCH(QSet<int>, failingCalls);
    QFETCH(QStringList, sent);
    QFETCH(bool, armedAfter);
    Host host;
    host.state->localDown = localDown;
    QVERIFY(host.input->arm());
    // Set once arming is done, so the failures are meant for the steps alone.
    host.state->failingCalls = failingCalls;
    for (int i = 0; i < steps.size(); ++i)
        QVERIFY2(host.input->apply(steps[i].event) == steps[i].accepted, qPrintable(QString::number(i)));
    // Read while the injector is alive: some rows end with keys still down, and the destructor's
    // releases would add to the trace.
    QCOMPARE(host.sent(), sent);
    QCOMPARE(host.input->armed(), armedAfter);
}

void WindowsInputTest::armRequiresOrdinaryDesktopAndPrimaryMonitor()
{
    Host host;
    *host.ordinary = false;
    QVERIFY(!host.input->arm());
    *host.ordinary = true;
    host.state->monitor.primary = false;
    QVERIFY(!host.input->arm());
    host.state->monitor.primary = true;
    // Wider than the largest side of 32768 that the geometry takes.
    host.state->monitor.rect = QRect(0, 0, 40000, 1000);
    QVERIFY(!host.input->arm());
    host.state->monitor.rect = QRect(0, 0, 1280, 720);
    QVERIFY(host.input->arm());
    QVERIFY(host.input->matchesCapture(QSize(1280, 720)));
    QVERIFY(!host.input->matchesCapture(QSize(1920, 1080)));
    // The size still equals the capture, so the answer must come from the monitor as it is now,
    // compared with the one armed on.
    host.state->monitor.device = QStringLiteral("\\\\.\\DISPLAY2");
    QVERIFY(!host.input->matchesCapture(QSize(1280, 720)));
}

void WindowsInputTest::monitorChangeRefusesNextEvent()
{
    Host host;
    QVERIFY(host.input->arm());
    QVERIFY(host.input->apply(keyEvent(0xA2, true)));
    // Changed behind an armed injector. The next event finds the difference, is not sent itself,
    // and causes the held key to be released.
    host.state->monitor.rect = QRect(0, 0, 1280, 1024);
    QVERIFY(!host.input->apply(moveTo(100, 100)));
    QCOMPARE(host.sent(), (QStringList{"key 1d down", "key 1d up"}));
    QVERIFY(!host.input->armed());
}

// A release-all event empties what is held but leaves the gate open, so the move after it is still
// taken.
void WindowsInputTest::releaseAllKeepsArmed()
{
    Host host;
    QVERIFY(host.input->arm());
    QVERIFY(host.input->apply(keyEvent(0x5B, true, true)));
    QVERIFY(host.input->apply(releaseAllEvent()));
    QVERIFY(host.input->armed());
    QVERIFY(host.input->matchesCapture(QSize(1920, 1080)));
    QVERIFY(host.input->apply(moveTo(0, 0)));
    QCOMPARE(host.sent(), (QStringList{"key e05b down", "key e05b up", "mouse 8001 17,30 0"}));
}

// release() called from a foreign thread closes the gate but sends nothing and returns false. The
// button stays on record, so a later call from the owning thread can still let it go, although the
// injector is no longer armed.
void WindowsInputTest::releaseOnAnotherThreadDisarms()
{
    Host host;
    QVERIFY(host.input->arm());
    QVERIFY(host.input->apply(buttonEvent(1, true)));
    // Starts as true, so the check below cannot pass unless the thread has stored the result.
    bool released = true;
    std::unique_ptr<QThread> thread(QThread::create([&] { released = host.input->release(); }));
    thread->start();
    // Must finish before `released` and the host are read, as the thread writes to both without a
    // lock.
    QVERIFY(thread->wait(20000));
    QVERIFY(!released);
    QVERIFY(!host.input->armed());
    QCOMPARE(host.sent(), QStringList{"mouse 0002 0,0 0"});
    QVERIFY(host.input->release());
    QCOMPARE(host.sent(), (QStringList{"mouse 0002 0,0 0", "mouse 0004 0,0 0"}));
}

void WindowsInputTest::releaseWaitsForOrdinaryDesktop()
{
    Host host;
    QVERIFY(host.input->arm());
    QVERIFY(host.input->apply(keyEvent(0x41, true)));
    *host.ordinary = false;
    // Away from the ordinary desktop nothing is sent and the key stays on record for the retry.
    QVERIFY(!host.input->release());
    QCOMPARE(host.sent(), QStringList{"key 1e down"});
    QVERIFY(!host.input->arm());
    *host.ordinary = true;
    QVERIFY(host.input->release());
    QCOMPARE(host.sent(), (QStringList{"key 1e down", "key 1e up"}));
}

void WindowsInputTest::failedReleaseForgetsOnlyWhatWasSent()
{
    Host host;
    QVERIFY(host.input->arm());
    for (RemoteInput const& event : {buttonEvent(1, true), keyEvent(0x41, true), keyEvent(0x42, true)})
        QVERIFY(host.input->apply(event));
    // Calls 1..3 pressed; the release sends the button (4), A (5) and B (6): A fails.
    host.state->failingCalls = {5};
    QVERIFY(!host.input->release());
    // The failure of A does not stop the release of B. The trace skips the failed call, so it
    // holds three presses and two releases.
    QCOMPARE(host.sent().mid(3), (QStringList{"mouse 0004 0,0 0", "key 30 up"}));
    QVERIFY(host.input->release());
    // Only A goes out again; the button and B were forgotten once their releases were sent.
    QCOMPARE(host.sent().mid(5), QStringList{"key 1e up"});
}

void WindowsInputTest::destructorReleasesAndReportsFailure()
{
    Host host;
    QVERIFY(host.input->arm());
    QVERIFY(host.input->apply(keyEvent(0xA4, true)));
    QVERIFY(host.input->apply(buttonEvent(3, true)));
    // Calls 1 and 2 are the presses, 3 releases the button and 4, the key's release, fails. Hence
    // the warning counts 0 buttons and 1 key.
    host.state->failingCalls = {4};
    // Registered before the injector ends, because Qt Test only matches messages that come later,
    // and it fails the test if this one never comes.
    QTest::ignoreMessage(QtWarningMsg, "remote input: 0 buttons, 1 keys and 0 characters stay pressed on the host");
    // Ended on another thread: the release still goes out on the injector's own connection.
    std::unique_ptr<QThread> thread(QThread::create([&] { host.input.reset(); }));
    thread->start();
    QVERIFY(thread->wait(20000));
    QCOMPARE(host.sent(), (QStringList{"key 38 down", "mouse 0020 0,0 0", "mouse 0040 0,0 0"}));
}

KRV_TEST_MAIN(WindowsInputTest)
#include "test_windows_input.moc"
