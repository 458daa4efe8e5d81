// The host's injector over XTest on a private X server, observed by the server itself and by
// real X clients: another connection reading the pointer and keymap, a text field, and the
// viewer widget reading the injected keys, buttons and wheel as a viewer on X would.
#include "input/accepted_keys.h"
#include "input/viewer_input.h"
#include "input/windows_input.h"
#include "platform/input_injection.h"
#include "platform/key_scan_codes.h"

#include "tests/input/input_trace.h"
#include "tests/input/x11_observer.h"
#include "tests/support/test_environment.h"

#include <QLineEdit>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QThread>
#include <QtTest>

#include <X11/X.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <latch>
#include <memory>

using namespace krv;
using namespace krv::test;

namespace {

constexpr QSize kScreen(1920, 1080);
constexpr std::uint16_t kLeftMask = 1 << 8;
constexpr std::uint16_t kMiddleMask = 1 << 9;
constexpr std::uint16_t kRightMask = 1 << 10;

std::unique_ptr<WindowsInput> armedHost()
{
    QString error;
    std::unique_ptr<InputInjection> injection = openInputInjection(&error);
    if (!injection)
        qFatal("no injector: %s", qPrintable(error));
    auto host = std::make_unique<WindowsInput>(std::move(injection), [] { return true; });
    if (!host->arm())
        qFatal("the injector does not arm on the private server");
    return host;
}

// Puts a top-level widget over the whole screen and gives it the keyboard.
bool showFocused(QWidget* widget)
{
    widget->setGeometry(QRect(QPoint(0, 0), kScreen));
    widget->show();
    widget->activateWindow();
    return QTest::qWaitForWindowActive(widget);
}

// A viewer over a black picture of the screen that sends every event `keep` takes into `seen`.
template <typename Keep> bool showViewer(ViewerInput& viewer, QVector<RemoteInput>& seen, Keep keep)
{
    viewer.sender = [&seen, keep](RemoteInput const& event) {
        if (keep(event))
            seen << event;
        return true;
    };
    viewer.canSend = [] { return true; };
    QPixmap picture(kScreen);
    picture.fill(Qt::black);
    viewer.setPixmap(picture);
    viewer.setInputEnabled(true);
    return showFocused(&viewer);
}

// Types `text` with an armed host on a thread of its own, as fast as it can, while this thread
// goes on reading; the refusals, once the host is done.
QStringList typeOnHost(QString const& text)
{
    QStringList refusals;
    std::unique_ptr<QThread> typist(QThread::create([&] {
        std::unique_ptr<WindowsInput> host = armedHost();
        for (char32_t codePoint : text.toUcs4()) {
            if (!host->apply(textEvent(codePoint)))
                refusals << host->error();
        }
    }));
    typist->start();
    if (!QTest::qWaitFor([&] { return typist->isFinished(); }, 30000))
        qFatal("the host did not finish typing");
    return refusals;
}

// The host's local user at the keyboard: lock keys pressed once, locks set through XKB as a key
// of the layout would (the default layout has no Shift Lock key), keys held down; all of it
// undone at the end.
class LocalUser {
public:
    LocalUser(QList<unsigned> const& lockKeys, unsigned lockedMask, QList<unsigned> const& heldKeys)
    {
        for (unsigned symbol : lockKeys) {
            std::uint8_t const keycode = keyboard_.keycodeOf(symbol);
            keyboard_.fakeKey(keycode, true);
            keyboard_.fakeKey(keycode, false);
        }
        if (lockedMask)
            keyboard_.lockModifiers(std::uint8_t(lockedMask), true);
        for (unsigned symbol : heldKeys) {
            held_ << keyboard_.keycodeOf(symbol);
            keyboard_.fakeKey(held_.last(), true);
        }
    }
    ~LocalUser()
    {
        for (std::uint8_t keycode : held_)
            keyboard_.fakeKey(keycode, false);
        keyboard_.lockModifiers(0xFF, false);
    }
    X11Observer& keyboard() { return keyboard_; }

private:
    X11Observer keyboard_;
    QList<std::uint8_t> held_;
};

// A plain Xlib program reading typed text in a focused window of its own.
class XlibReader {
public:
    bool start()
    {
        process_.start(QStringLiteral(KRV_X11_TEXT_READER), {});
        if (!process_.waitForStarted(5000))
            return false;
        while (!output_.contains('\n')) {
            if (!process_.waitForReadyRead(10000))
                return false;
            output_ += process_.readAllStandardOutput();
        }
        output_.remove(0, output_.indexOf('\n') + 1);
        return output_.isEmpty();
    }
    ~XlibReader()
    {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(5000))
            process_.kill();
    }
    QString text()
    {
        output_ += process_.readAllStandardOutput();
        return QString::fromUtf8(output_);
    }

private:
    QProcess process_;
    QByteArray output_;
};

// Letters in both cases (Latin, Cyrillic, accented), some twice in a row, digits, every ASCII
// punctuation mark and characters outside the Basic Multilingual Plane.
QString const kEveryKindOfText =
    QStringLiteral("abc XYZ aa привет ЁЖ жж éàüÉß 0123456789 !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~ \U0001F600\U0001D49C");

} // namespace

Q_DECLARE_METATYPE(krv::RemoteInput)

class X11InputTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void primaryMonitorFromRandR();
    void movesLandOnTheirPixel_data();
    void movesLandOnTheirPixel();
    void buttons_data();
    void buttons();
    void keysSetAndClearTheirKeymapBit_data();
    void keysSetAndClearTheirKeymapBit();
    void unknownKeyIsRefusedAndInjectsNothing_data();
    void unknownKeyIsRefusedAndInjectsNothing();
    void closedGateInjectsNothing();
    void keyHeldByAnotherClientRefusesThePress();
    void releaseAllLetsGoOfStuckKeys();
    void destroyingTheInjectorReleasesEverything();
    void textArrivesInAClient();
    void textIgnoresTheLocalKeyboardState_data();
    void textIgnoresTheLocalKeyboardState();
    void twoInjectorsTypeWithoutCrossing();
    void killedInjectorsKeycodesComeFree();
    void heldKeyDoesNotRepeat();
    void viewerReadsInjectedKeys();
    void viewerReadsInjectedPointer();
    void viewerReleasesWhatEachPhysicalKeyPressed_data();
    void viewerReleasesWhatEachPhysicalKeyPressed();
};

void X11InputTest::primaryMonitorFromRandR()
{
    PrimaryMonitor const monitor = WindowsInput::primaryGeometry();
    QCOMPARE(monitor.geometry.rect, QRect(QPoint(0, 0), kScreen));
    QVERIFY(!monitor.device.isEmpty());
    std::unique_ptr<WindowsInput> host = armedHost();
    QVERIFY(host->matchesCapture(kScreen));
    QVERIFY(!host->matchesCapture(QSize(1280, 720)));
}

void X11InputTest::movesLandOnTheirPixel_data()
{
    QTest::addColumn<QPoint>("normalized");
    QTest::addColumn<QPoint>("pixel");

    QTest::newRow("origin") << QPoint(0, 0) << QPoint(0, 0);
    QTest::newRow("centre") << QPoint(32768, 32768) << QPoint(960, 540);
    QTest::newRow("last pixel") << QPoint(65535, 65535) << QPoint(1919, 1079);
    QTest::newRow("one step in") << QPoint(35, 61) << QPoint(1, 1);
}

void X11InputTest::movesLandOnTheirPixel()
{
    QFETCH(QPoint, normalized);
    QFETCH(QPoint, pixel);
    X11Observer observer;
    std::unique_ptr<WindowsInput> host = armedHost();
    QVERIFY(host->apply(moveTo(normalized.x(), normalized.y())));
    QCOMPARE(observer.pointer(), pixel);
}

void X11InputTest::buttons_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("mask");

    QTest::newRow("left") << 1 << int(kLeftMask);
    QTest::newRow("right is X's third button") << 2 << int(kRightMask);
    QTest::newRow("middle is X's second button") << 3 << int(kMiddleMask);
}

void X11InputTest::buttons()
{
    QFETCH(int, button);
    QFETCH(int, mask);
    X11Observer observer;
    std::unique_ptr<WindowsInput> host = armedHost();
    QVERIFY(host->apply(buttonEvent(button, true)));
    QCOMPARE(int(observer.buttons()), mask);
    QVERIFY(host->apply(buttonEvent(button, false)));
    QCOMPARE(int(observer.buttons()), 0);
}

void X11InputTest::keysSetAndClearTheirKeymapBit_data()
{
    QTest::addColumn<int>("vk");
    QTest::addColumn<bool>("extended");
    QTest::addColumn<unsigned>("keySymbol");
    QTest::addColumn<int>("keycode");

    QTest::newRow("A") << 0x41 << false << unsigned(XK_a) << 0;
    QTest::newRow("right control") << 0xA3 << true << unsigned(XK_Control_R) << 0;
    QTest::newRow("left Windows key") << 0x5B << true << unsigned(XK_Super_L) << 0;
    QTest::newRow("print screen") << 0x2C << true << unsigned(XK_Print) << 0;
    QTest::newRow("keypad home as plain HOME") << 0x24 << false << unsigned(XK_KP_Home) << 0;
    QTest::newRow("keypad enter as extended RETURN") << 0x0D << true << unsigned(XK_KP_Enter) << 0;
    // X's default layout gives F13 a launcher symbol; the key is still the physical F13.
    QTest::newRow("F13 by its physical key") << 0x7C << false << 0u << 191;
}

void X11InputTest::keysSetAndClearTheirKeymapBit()
{
    QFETCH(int, vk);
    QFETCH(bool, extended);
    QFETCH(unsigned, keySymbol);
    QFETCH(int, keycode);
    X11Observer observer;
    std::uint8_t const key = keycode ? std::uint8_t(keycode) : observer.keycodeOf(keySymbol);
    QVERIFY(key != 0);
    std::unique_ptr<WindowsInput> host = armedHost();
    QVERIFY2(host->apply(keyEvent(vk, true, extended)), qPrintable(host->error()));
    QVERIFY(observer.keyDown(key));
    QCOMPARE(observer.keysDown(), 1);
    QVERIFY(host->apply(keyEvent(vk, false, extended)));
    QCOMPARE(observer.keysDown(), 0);
}

void X11InputTest::unknownKeyIsRefusedAndInjectsNothing_data()
{
    QTest::addColumn<RemoteInput>("event");
    QTest::addColumn<QString>("error");

    QTest::newRow("generic shift") << keyEvent(0x10, true) << "virtual key 0x10 is not accepted";
    QTest::newRow("pause") << keyEvent(0x13, true) << "virtual key 0x13 is not accepted";
    QTest::newRow("a media key") << keyEvent(0xAF, true) << "virtual key 0xaf is not accepted";
    QTest::newRow("separator") << keyEvent(0x6C, true) << "virtual key 0x6c has no scan code";
    QTest::newRow("right control without its prefix")
        << keyEvent(0xA3, true, false) << "virtual key 0xa3 does not exist in its plain form";
    QTest::newRow("letter with a prefix")
        << keyEvent(0x41, true, true) << "virtual key 0x41 does not exist in its extended form";
    QTest::newRow("key code 0") << keyEvent(0, true) << "the event breaks the rules of its kind";
    QTest::newRow("a character while the Shift key is held")
        << textEvent(U'ж') << "a character while keys or buttons are held";
}

// Each refusal names its reason, injects nothing, lets go of what the viewer held and disarms.
void X11InputTest::unknownKeyIsRefusedAndInjectsNothing()
{
    QFETCH(RemoteInput, event);
    QFETCH(QString, error);
    X11Observer observer;
    std::unique_ptr<WindowsInput> host = armedHost();
    QVERIFY(host->apply(keyEvent(0xA0, true)));
    QCOMPARE(observer.keysDown(), 1);
    QVERIFY(!host->apply(event));
    QCOMPARE(host->error(), error);
    QCOMPARE(observer.keysDown(), 0);
    QVERIFY(!host->armed());
}

void X11InputTest::closedGateInjectsNothing()
{
    X11Observer observer;
    std::unique_ptr<WindowsInput> host = armedHost();
    QVERIFY(host->apply(moveTo(0, 0)));
    QVERIFY(host->release());
    for (RemoteInput const& event :
         {moveTo(32768, 32768), buttonEvent(1, true), keyEvent(0x41, true), textEvent(U'x'), releaseAllEvent()}) {
        QVERIFY(!host->apply(event));
        QCOMPARE(host->error(), QStringLiteral("not armed"));
    }
    QCOMPARE(observer.pointer(), QPoint(0, 0));
    QCOMPARE(int(observer.buttons()), 0);
    QCOMPARE(observer.keysDown(), 0);
}

void X11InputTest::keyHeldByAnotherClientRefusesThePress()
{
    X11Observer local;
    std::uint8_t const a = local.keycodeOf(XK_a);
    std::unique_ptr<WindowsInput> host = armedHost();
    QVERIFY(host->apply(buttonEvent(1, true)));
    local.fakeKey(a, true);
    QVERIFY(!host->apply(keyEvent(0x41, true)));
    QCOMPARE(host->error(), QStringLiteral("virtual key 0x41 is held on the host"));
    // The viewer's button is let go; the local user's key stays theirs.
    QCOMPARE(int(local.buttons()), 0);
    QVERIFY(local.keyDown(a));
    local.fakeKey(a, false);
    // A button the local user holds refuses its press the same way.
    QVERIFY(host->arm());
    QVERIFY(host->apply(keyEvent(0x41, true)));
    QVERIFY(host->apply(keyEvent(0x41, false)));
    QCOMPARE(local.keysDown(), 0);
}

void X11InputTest::releaseAllLetsGoOfStuckKeys()
{
    X11Observer observer;
    std::unique_ptr<WindowsInput> host = armedHost();
    for (RemoteInput const& event :
         {keyEvent(0xA2, true), keyEvent(0xA5, true, true), keyEvent(0x2E, true, true), buttonEvent(2, true)})
        QVERIFY(host->apply(event));
    QCOMPARE(observer.keysDown(), 3);
    QCOMPARE(int(observer.buttons()), int(kRightMask));
    QVERIFY(host->apply(releaseAllEvent()));
    QCOMPARE(observer.keysDown(), 0);
    QCOMPARE(int(observer.buttons()), 0);
    QVERIFY(host->armed());
    QVERIFY(host->apply(keyEvent(0x41, true)));
    QVERIFY(host->release());
    QCOMPARE(observer.keysDown(), 0);
}

void X11InputTest::destroyingTheInjectorReleasesEverything()
{
    X11Observer observer;
    std::unique_ptr<WindowsInput> host = armedHost();
    for (RemoteInput const& event :
         {keyEvent(0xA0, true), keyEvent(0x5B, true, true), buttonEvent(1, true), buttonEvent(3, true)})
        QVERIFY(host->apply(event));
    QCOMPARE(observer.keysDown(), 2);
    host.reset();
    QCOMPARE(observer.keysDown(), 0);
    QCOMPARE(int(observer.buttons()), 0);
}

// The host types on a thread of its own, as fast as it can, while the field reads on this one:
// each character must still arrive as itself.
void X11InputTest::textArrivesInAClient()
{
    QLineEdit field;
    QVERIFY(showFocused(&field));
    QString const text = QStringLiteral("Привет, мир! Ёж €5 \U0001F600 ok; 0123456789 abcdefghijklmnopqrstuvwxyz");
    QCOMPARE(typeOnHost(text), QStringList{});
    QTRY_COMPARE_WITH_TIMEOUT(field.text(), text, 10000);
    X11Observer observer;
    QCOMPARE(observer.keysDown(), 0);
}

void X11InputTest::textIgnoresTheLocalKeyboardState_data()
{
    QTest::addColumn<bool>("qtClient");
    QTest::addColumn<QList<unsigned>>("lockKeys");
    QTest::addColumn<unsigned>("lockedMask");
    QTest::addColumn<QList<unsigned>>("heldKeys");

    using Keys = QList<unsigned>;
    for (bool qt : {true, false}) {
        char const* const client = qt ? "Qt field" : "Xlib client";
        auto row = [&](char const* state) -> QTestData& { return QTest::addRow("%s, %s", client, state) << qt; };
        row("no lock") << Keys{} << 0u << Keys{};
        row("Caps Lock") << Keys{XK_Caps_Lock} << 0u << Keys{};
        row("Shift Lock") << Keys{} << unsigned(ShiftMask) << Keys{};
        row("NumLock") << Keys{XK_Num_Lock} << 0u << Keys{};
        row("Caps Lock and NumLock") << Keys{XK_Caps_Lock, XK_Num_Lock} << 0u << Keys{};
        row("Shift held") << Keys{} << 0u << Keys{XK_Shift_L};
        row("Caps Lock with Shift held") << Keys{XK_Caps_Lock} << 0u << Keys{XK_Shift_R};
    }
    // A Qt field takes Ctrl or Alt with a character for a shortcut, as it does on any platform,
    // and Ctrl turns Latin letters into control characters for Xlib programs, as with a letter
    // key; an Xlib program reads the text itself with Alt held.
    QTest::newRow("Xlib client, Alt held with Caps Lock") << false << Keys{XK_Caps_Lock} << 0u << Keys{XK_Alt_L};
}

// Text arrives as it was sent whatever the host's local user locked or holds, as Unicode input
// does on Windows.
void X11InputTest::textIgnoresTheLocalKeyboardState()
{
    QFETCH(bool, qtClient);
    QFETCH(QList<unsigned>, lockKeys);
    QFETCH(unsigned, lockedMask);
    QFETCH(QList<unsigned>, heldKeys);
    QLineEdit field;
    XlibReader reader;
    if (qtClient)
        QVERIFY(showFocused(&field));
    else
        QVERIFY(reader.start());
    LocalUser user(lockKeys, lockedMask, heldKeys);
    QVERIFY(lockKeys.isEmpty() && lockedMask == 0 ? user.keyboard().lockedModifiers() == 0
                                                  : user.keyboard().lockedModifiers() != 0);
    QCOMPARE(typeOnHost(kEveryKindOfText), QStringList{});
    if (qtClient)
        QTRY_COMPARE_WITH_TIMEOUT(field.text(), kEveryKindOfText, 10000);
    else
        QTRY_COMPARE_WITH_TIMEOUT(reader.text(), kEveryKindOfText, 10000);
    QCOMPARE(user.keyboard().keysDown(), heldKeys.size());
}

// Two injectors on one display (an agent's and a local-mode window's) both open before either
// types, then type at once: each one's characters arrive in their order, none as the other's.
void X11InputTest::twoInjectorsTypeWithoutCrossing()
{
    QLineEdit field;
    QVERIFY(showFocused(&field));
    QString const latin = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789").repeated(2);
    QString const cyrillic = QStringLiteral("абвгдеёжзийклмнопрстуфхцчшщъыьэюя").repeated(2);
    QStringList refusals[2];
    QString const texts[2] = {latin, cyrillic};
    // Each injector belongs to the thread that opens it; both are open before either types.
    std::latch bothOpen(2);
    std::unique_ptr<QThread> typists[2];
    for (int i = 0; i < 2; ++i) {
        typists[i].reset(QThread::create([&, i] {
            std::unique_ptr<WindowsInput> host = armedHost();
            bothOpen.arrive_and_wait();
            for (char32_t codePoint : texts[i].toUcs4()) {
                if (!host->apply(textEvent(codePoint)))
                    refusals[i] << host->error();
            }
        }));
    }
    for (auto& typist : typists)
        typist->start();
    QTRY_VERIFY_WITH_TIMEOUT(typists[0]->isFinished() && typists[1]->isFinished(), 60000);
    QCOMPARE(refusals[0], QStringList{});
    QCOMPARE(refusals[1], QStringList{});
    QTRY_COMPARE_WITH_TIMEOUT(field.text().size(), latin.size() + cyrillic.size(), 10000);
    QString typedLatin;
    QString typedCyrillic;
    for (QChar c : field.text())
        (c.unicode() < 0x80 ? typedLatin : typedCyrillic) += c;
    QCOMPARE(typedLatin, latin);
    QCOMPARE(typedCyrillic, cyrillic);
}

// An injector killed after typing leaves its character on its keycode and its claims to the
// server, which drops them with its connection: the next injector takes the keycode over and
// empties it when it ends.
void X11InputTest::killedInjectorsKeycodesComeFree()
{
    constexpr std::uint32_t kZhe = 0x01000436;
    X11Observer observer;
    QProcess holder;
    holder.start(QStringLiteral(KRV_X11_INJECTOR_HOLDER), {});
    QVERIFY(holder.waitForStarted(5000));
    QByteArray output;
    QTRY_VERIFY_WITH_TIMEOUT((output += holder.readAllStandardOutput()).contains("typed"), 10000);
    QVERIFY(observer.keycodeOf(kZhe) != 0);
    holder.kill();
    QVERIFY(holder.waitForFinished(5000));
    std::unique_ptr<WindowsInput> host = armedHost();
    QVERIFY(host->apply(textEvent(U'x')));
    host.reset();
    QCOMPARE(observer.keycodeOf(kZhe), 0);
}

// A key the viewer holds goes down once on the host: the viewer sends its own repeats.
void X11InputTest::heldKeyDoesNotRepeat()
{
    QLineEdit field;
    QVERIFY(showFocused(&field));
    X11Observer observer;
    std::uint8_t const a = observer.keycodeOf(XK_a);
    QVERIFY(observer.repeats(a));
    std::unique_ptr<WindowsInput> host = armedHost();
    QVERIFY(host->apply(keyEvent(0x41, true)));
    QVERIFY(!observer.repeats(a));
    // Well past the server's repeat delay (660 ms by default).
    QTest::qWait(1500);
    QVERIFY(host->apply(keyEvent(0x41, true)));
    QVERIFY(host->apply(keyEvent(0x41, false)));
    QVERIFY(observer.repeats(a));
    QTRY_COMPARE_WITH_TIMEOUT(field.text(), QStringLiteral("aa"), 5000);
    QTest::qWait(100);
    QCOMPARE(field.text(), QStringLiteral("aa"));
}

// The viewer on X reads each key the host injects as the key the host meant: the same physical
// key (scan code and prefix) for every key the host takes, in both forms of the two-form keys.
void X11InputTest::viewerReadsInjectedKeys()
{
    ViewerInput viewer;
    QVector<RemoteInput> seen;
    QVERIFY(showViewer(viewer, seen, [](RemoteInput const&) { return true; }));

    std::unique_ptr<WindowsInput> host = armedHost();
    // With NumLock on, the keypad's 5 is NUMPAD5 rather than CLEAR (which the host does not
    // take, so the viewer keeps it back); the loop turns NumLock off again on its way.
    QVERIFY(host->apply(keyEvent(0x90, true)));
    QVERIFY(host->apply(keyEvent(0x90, false)));
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 2, 5000);
    seen.clear();
    QStringList mismatches;
    QStringList refused;
    int checked = 0;
    for (int vk = 1; vk <= 255; ++vk) {
        for (bool extended : {false, true}) {
            RemoteInput const press = keyEvent(vk, true, extended);
            if (!host->apply(press)) {
                if (hostAcceptsKey(vk, extended))
                    refused << describe(press) + QStringLiteral(": ") + host->error();
                host->arm();
                continue;
            }
            QVERIFY(host->apply(keyEvent(vk, false, extended)));
            ++checked;
            QTRY_VERIFY_WITH_TIMEOUT(seen.size() >= 2, 5000);
            RemoteInput const down = seen.takeFirst();
            RemoteInput const up = seen.takeFirst();
            auto identity = [](RemoteInput const& event) {
                std::uint32_t const scan = virtualKeyToScanCode(std::uint32_t(event.a));
                return (event.b ? 0x100u : 0u) | (scan & 0xFF);
            };
            if (down.type != RemoteInput::Key || down.flag != 1 || up.flag != 0 || up.a != down.a ||
                identity(down) != identity(press))
                mismatches << describe(press) + QStringLiteral(" -> ") + describe(down) + QStringLiteral(", ") +
                                  describe(up);
        }
    }
    QCOMPARE(mismatches, QStringList{});
    QCOMPARE(refused, QStringList{});
    // The 117 keys, the 11 two-form keys once more, less SEPARATOR and OEM_8 (no scan code).
    QCOMPARE(checked, 117 + 11 - 2);
    QTest::qWait(100);
    QCOMPARE(describe(seen), QStringList{});
}

// Buttons and both wheels reach the viewer as the host sent them (which shows that the
// horizontal wheel keeps its direction across Qt's opposite convention).
void X11InputTest::viewerReadsInjectedPointer()
{
    ViewerInput viewer;
    QVector<RemoteInput> seen;
    QVERIFY(showViewer(viewer, seen, [](RemoteInput const& event) { return event.type != RemoteInput::PointerMove; }));

    std::unique_ptr<WindowsInput> host = armedHost();
    QVERIFY(host->apply(moveTo(32768, 32768)));
    for (RemoteInput const& event :
         {buttonEvent(2, true), buttonEvent(2, false), buttonEvent(3, true), buttonEvent(3, false), wheelEvent(-240),
          wheelEvent(120, true), wheelEvent(-120, true)})
        QVERIFY(host->apply(event));
    QStringList const expected{"2 1 2 0",   "2 0 2 0",   "2 1 3 0",  "2 0 3 0",
                               "3 0 -78 0", "3 0 -78 0", "3 1 78 0", "3 1 -78 0"};
    QTRY_COMPARE_WITH_TIMEOUT(describe(seen).size(), expected.size(), 5000);
    QCOMPARE(describe(seen), expected);
}

void X11InputTest::viewerReleasesWhatEachPhysicalKeyPressed_data()
{
    // Each step presses (+) or releases (-) a key by the symbol its keycode carries unshifted;
    // the events are "kind flag key extended" with the key in hexadecimal.
    QTest::addColumn<bool>("numLock");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("sent");

    QStringList const numLockTap{"+Num_Lock", "-Num_Lock"};
    QStringList const numLockSent{"4 1 90 0", "4 0 90 0"};
    QTest::newRow("keypad 1, Shift pressed, keypad released, Shift released")
        << true << QStringList{"+KP_End", "+Shift_L", "-KP_End", "-Shift_L"}
        << QStringList{"4 1 61 0", "4 1 a0 0", "4 0 61 0", "4 0 a0 0"};
    QTest::newRow("Shift held, keypad 1 pressed, Shift released, keypad released")
        << true << QStringList{"+Shift_L", "+KP_End", "-Shift_L", "-KP_End"}
        << QStringList{"4 1 a0 0", "4 1 23 0", "4 0 a0 0", "4 0 23 0"};
    QTest::newRow("NumLock switched on while keypad 1 is held")
        << false << QStringList{"+KP_End"} + numLockTap + QStringList{"-KP_End"}
        << QStringList{"4 1 23 0"} + numLockSent + QStringList{"4 0 23 0"};
    QTest::newRow("NumLock switched off while the keypad's point is held")
        << true << QStringList{"+KP_Delete"} + numLockTap + QStringList{"-KP_Delete"}
        << QStringList{"4 1 6e 0"} + numLockSent + QStringList{"4 0 6e 0"};
    QTest::newRow("a letter across Shift") << false << QStringList{"+a", "+Shift_R", "-a", "-Shift_R"}
                                           << QStringList{"4 1 41 0", "4 1 a1 0", "4 0 41 0", "4 0 a1 0"};
}

// On X the key a physical key stands for changes with the modifiers and locks (the keypad's 1 is
// NUMPAD1 or END): the release sent is that of the key its press sent, so nothing stays held on
// the host.
void X11InputTest::viewerReleasesWhatEachPhysicalKeyPressed()
{
    QFETCH(bool, numLock);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, sent);
    X11Observer keyboard;
    keyboard.lockModifiers(Mod2Mask, numLock);
    ViewerInput viewer;
    QVector<RemoteInput> seen;
    QVERIFY(showViewer(viewer, seen, [](RemoteInput const& event) { return event.type == RemoteInput::Key; }));
    for (QString const& step : steps) {
        std::uint32_t const symbol = XStringToKeysym(qPrintable(step.mid(1)));
        std::uint8_t const keycode = keyboard.keycodeOf(symbol);
        QVERIFY2(keycode != 0, qPrintable(step));
        keyboard.fakeKey(keycode, step.startsWith(QLatin1Char('+')));
    }
    QTRY_COMPARE_WITH_TIMEOUT(describe(seen).size(), sent.size(), 5000);
    QCOMPARE(describe(seen), sent);
    keyboard.lockModifiers(Mod2Mask, false);
}

KRV_TEST_XVFB_MAIN(X11InputTest)
#include "test_x11_input.moc"
