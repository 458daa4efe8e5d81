// The viewer widget on the offscreen platform, driven by Qt's test events: what it sends for keys,
// buttons, the wheel, touch, chords and text, and how its gate and held-state bookkeeping behave.
#include "input/accepted_keys.h"
#include "input/viewer_input.h"
#include "platform/x11_key_symbols.h"

#include "tests/input/input_trace.h"
#include "tests/input/viewer_fixture.h"
#include "tests/support/test_environment.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPointingDevice>
#include <QWheelEvent>
#include <QtTest>

#include <X11/keysym.h>

using namespace krv;
using namespace krv::test;

namespace {

// Halfway along a picture of 1281 × 721: 640 × 65535 / 1280 is 32767.5, which rounds to 32768, the
// 8000 seen in the traces.
constexpr QPoint kCentre(640, 360);

// Builds the event without native codes, so the widget has to go by the Qt key. sendEvent delivers
// directly, and the trace can be read as soon as this returns.
void sendKey(QWidget* widget, QEvent::Type type, int key, bool autoRepeat = false,
             Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QKeyEvent event(type, key, modifiers, QString(), autoRepeat);
    QApplication::sendEvent(widget, &event);
}

// The angle is in Qt's unit, 120 for one notch of an ordinary wheel. The pixel delta stays empty,
// so only the angle can produce events.
void sendWheel(QWidget* widget, QPoint pos, QPoint angle)
{
    QWheelEvent event(pos, widget->mapToGlobal(pos), QPoint(), angle, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                      false);
    QApplication::sendEvent(widget, &event);
}

// Delivers the event straight to the widget, so the tests need neither a window on screen nor real
// keyboard focus.
void loseFocus(QWidget* widget)
{
    QFocusEvent event(QEvent::FocusOut, Qt::OtherFocusReason);
    QApplication::sendEvent(widget, &event);
}

// The device is made on the first call, when the application object already exists, and then
// shared by the touch tests.
QPointingDevice* touchScreen()
{
    static QPointingDevice* device = QTest::createTouchDevice();
    return device;
}

} // namespace

// A test that needs a widget builds its own fixture, so held keys, the throttle and a refusal do
// not carry over from one test or data row to the next.
class ViewerInputTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void point_data();
    void point();
    void keyMapping_data();
    void keyMapping();
    void x11Keys_data();
    void x11Keys();
    void closedGateSendsNothing();
    void keyRepeatAndRelease();
    void keysTheHostRefusesAreNotSent();
    void focusLossReleasesOnce();
    void pointerInsideAndOutsidePicture();
    void throttledMoveCatchesUp();
    void wheel_data();
    void wheel();
    void touchTapAndDrag_data();
    void touchTapAndDrag();
    void twoFingerScroll_data();
    void twoFingerScroll();
    void chords();
    void text_data();
    void text();
    void refusalDisablesInput();
    void disablingReleasesHeld();
};

void ViewerInputTest::point_data()
{
    QTest::addColumn<QRect>("picture");
    QTest::addColumn<QPointF>("pos");
    QTest::addColumn<bool>("clamp");
    QTest::addColumn<bool>("mapped");
    QTest::addColumn<QPoint>("normalized");

    // The odd sizes make the last pixel 1280 and 720, so pixel 640, 360 is the exact middle and
    // both ends reach 0 and 65535.
    QRect const picture(0, 0, 1281, 721);
    QTest::newRow("centre pixel") << picture << QPointF(640, 360) << false << true << QPoint(32768, 32768);
    QTest::newRow("first pixel") << picture << QPointF(0, 0) << false << true << QPoint(0, 0);
    QTest::newRow("last pixel") << picture << QPointF(1280, 720) << false << true << QPoint(65535, 65535);
    // A fraction inside the last pixel still belongs to it and must not go past 65535.
    QTest::newRow("inside the last pixel")
        << picture << QPointF(1280.9, 720.9) << false << true << QPoint(65535, 65535);
    // The first position past the last pixel is outside, and without clamping it gives no point.
    QTest::newRow("right of the picture") << picture << QPointF(1281, 10) << false << false << QPoint();
    // Half a pixel to the left is outside too; cutting the fraction off would wrongly turn it into
    // pixel 0.
    QTest::newRow("left of the picture") << picture << QPointF(-0.5, 10) << false << false << QPoint();
    // Clamping changes only the coordinate that is outside; y 360 still maps to the middle.
    QTest::newRow("clamped left") << picture << QPointF(-40, 360) << true << true << QPoint(0, 32768);
    QTest::newRow("clamped below") << picture << QPointF(640, 5000) << true << true << QPoint(32768, 65535);
    // The picture's corner is subtracted first: 740 - 100 is 640 and 410 - 50 is 360, the centre
    // again.
    QTest::newRow("offset picture") << QRect(100, 50, 1281, 721) << QPointF(740, 410) << false << true
                                    << QPoint(32768, 32768);
    // With one pixel the range from first to last is zero, so a plain division by it would fail;
    // the answer is 0.
    QTest::newRow("one pixel wide") << QRect(0, 0, 1, 1) << QPointF(0, 0) << false << true << QPoint(0, 0);
    // Clamping cannot help where there is no picture to clamp to.
    QTest::newRow("invalid picture") << QRect() << QPointF(0, 0) << true << false << QPoint();
}

void ViewerInputTest::point()
{
    QFETCH(QRect, picture);
    QFETCH(QPointF, pos);
    QFETCH(bool, clamp);
    QFETCH(bool, mapped);
    QFETCH(QPoint, normalized);
    // No mapped point is negative, so a call that reports success without writing the point fails
    // the comparison.
    QPoint out(-1, -1);
    QCOMPARE(viewerPoint(picture, pos, out, clamp), mapped);
    if (mapped)
        QCOMPARE(out, normalized);
}

void ViewerInputTest::keyMapping_data()
{
    // A result of code 0 with the flag off means that there is no key to send.
    QTest::addColumn<int>("qtKey");
    QTest::addColumn<unsigned>("nativeKey");
    QTest::addColumn<unsigned>("nativeScan");
    QTest::addColumn<bool>("nativeAllowed");
    QTest::addColumn<bool>("keypad");
    QTest::addColumn<int>("vk");
    QTest::addColumn<bool>("extended");

    QTest::newRow("letter") << int(Qt::Key_Q) << 0u << 0u << false << false << 0x51 << false;
    QTest::newRow("digit") << int(Qt::Key_7) << 0u << 0u << false << false << 0x37 << false;
    // The same Qt key gives 0x37 on the main row and 0x67 on the keypad; only the keypad flag
    // tells them apart.
    QTest::newRow("keypad digit") << int(Qt::Key_7) << 0u << 0u << false << true << 0x67 << false;
    // Off the keypad this character has no key of its own in the table, so nothing is sent for it.
    QTest::newRow("asterisk off the keypad") << int(Qt::Key_Asterisk) << 0u << 0u << false << false << 0 << false;
    QTest::newRow("keypad asterisk") << int(Qt::Key_Asterisk) << 0u << 0u << false << true << 0x6A << false;
    QTest::newRow("minus") << int(Qt::Key_Minus) << 0u << 0u << false << false << 0xBD << false;
    // The keypad slash is an extended key, unlike the slash of the main block below.
    QTest::newRow("keypad slash") << int(Qt::Key_Slash) << 0u << 0u << false << true << 0x6F << true;
    QTest::newRow("slash") << int(Qt::Key_Slash) << 0u << 0u << false << false << 0xBF << false;
    QTest::newRow("backtab") << int(Qt::Key_Backtab) << 0u << 0u << false << false << 0x09 << false;
    QTest::newRow("return") << int(Qt::Key_Return) << 0u << 0u << false << false << 0x0D << false;
    // Return and Enter share code 0x0D; the extended flag alone marks the one on the keypad.
    QTest::newRow("enter") << int(Qt::Key_Enter) << 0u << 0u << false << false << 0x0D << true;
    QTest::newRow("print") << int(Qt::Key_Print) << 0u << 0u << false << false << 0x2C << true;
    QTest::newRow("meta") << int(Qt::Key_Meta) << 0u << 0u << false << false << 0x5B << true;
    // AltGr is sent as the right Alt, an extended key.
    QTest::newRow("alt gr") << int(Qt::Key_AltGr) << 0u << 0u << false << false << 0xA5 << true;
    QTest::newRow("F24") << int(Qt::Key_F24) << 0u << 0u << false << false << 0x87 << false;
    QTest::newRow("pause has no key") << int(Qt::Key_Pause) << 0u << 0u << false << false << 0 << false;
    // The native code 0x61 would be the keypad's 1 if it were read as a Windows code, so it must
    // be ignored when native codes are not allowed.
    QTest::newRow("native codes ignored when not allowed")
        << int(Qt::Key_A) << 0x61u << 38u << false << false << 0x41 << false;
    // The native code 0x10 does not say which Shift it is; the scan code does, 0x36 for the right
    // one and 0x2A for the left.
    QTest::newRow("native right shift") << int(Qt::Key_Shift) << 0x10u << 0x36u << true << false << 0xA1 << false;
    QTest::newRow("native left shift") << int(Qt::Key_Shift) << 0x10u << 0x2Au << true << false << 0xA0 << false;
    // The E0 prefix of the scan code marks the extended key, here the right Ctrl.
    QTest::newRow("native right control") << int(Qt::Key_Control) << 0x11u << 0xE01Du << true << false << 0xA3 << true;
    // The extended mark can also come as bit 8: 0x138 is 0x100 plus 0x38, the scan code that gives
    // the left Alt without that bit.
    QTest::newRow("native right alt by bit 8") << int(Qt::Key_Alt) << 0x12u << 0x138u << true << false << 0xA5 << true;
    QTest::newRow("native left alt") << int(Qt::Key_Alt) << 0x12u << 0x38u << true << false << 0xA4 << false;
    // The Qt table has no key for Pause, but a native code that is allowed goes through as it is.
    QTest::newRow("native pause passes unchanged")
        << int(Qt::Key_Pause) << 0x13u << 0x45u << true << false << 0x13 << false;
    // Allowing native codes is not enough to use them: a zero code leaves the Qt key in charge.
    QTest::newRow("native code 0 falls back to Qt") << int(Qt::Key_Home) << 0u << 0u << true << false << 0x24 << true;
}

void ViewerInputTest::keyMapping()
{
    QFETCH(int, qtKey);
    QFETCH(unsigned, nativeKey);
    QFETCH(unsigned, nativeScan);
    QFETCH(bool, nativeAllowed);
    QFETCH(bool, keypad);
    QFETCH(int, vk);
    QFETCH(bool, extended);
    QCOMPARE(viewerKey(qtKey, nativeKey, nativeScan, nativeAllowed, keypad), (ViewerKey{vk, extended}));
}

// X key events (keycode and key symbol) read as the Windows key of the physical key.
void ViewerInputTest::x11Keys_data()
{
    QTest::addColumn<unsigned>("keycode");
    QTest::addColumn<unsigned>("keySymbol");
    QTest::addColumn<bool>("known");
    QTest::addColumn<int>("vk");
    QTest::addColumn<unsigned>("scan");

    QTest::newRow("a") << 38u << unsigned(XK_a) << true << 0x41 << 0x1Eu;
    // Keycode 38 is the same physical key whatever letter the layout puts on it, so the result is
    // A again.
    QTest::newRow("the same key on a Cyrillic layout") << 38u << unsigned(XK_Cyrillic_ef) << true << 0x41 << 0x1Eu;
    QTest::newRow("shifted digit") << 10u << unsigned(XK_exclam) << true << 0x31 << 0x02u;
    QTest::newRow("comma") << 59u << unsigned(XK_comma) << true << 0xBC << 0x33u;
    QTest::newRow("right shift") << 62u << unsigned(XK_Shift_R) << true << 0xA1 << 0x36u;
    QTest::newRow("right control") << 105u << unsigned(XK_Control_R) << true << 0xA3 << 0xE01Du;
    QTest::newRow("right alt") << 108u << unsigned(XK_ISO_Level3_Shift) << true << 0xA5 << 0xE038u;
    QTest::newRow("super") << 133u << unsigned(XK_Super_L) << true << 0x5B << 0xE05Bu;
    QTest::newRow("menu") << 135u << unsigned(XK_Menu) << true << 0x5D << 0xE05Du;
    QTest::newRow("print") << 107u << unsigned(XK_Print) << true << 0x2C << 0xE037u;
    QTest::newRow("page up") << 112u << unsigned(XK_Prior) << true << 0x21 << 0xE049u;
    QTest::newRow("keypad enter") << 104u << unsigned(XK_KP_Enter) << true << 0x0D << 0xE01Cu;
    // With keycode 79 the symbol decides the key: 0x67 for a digit symbol, 0x24 (Home) otherwise.
    // The scan code stays 0x47 in both rows because the physical key is the same.
    QTest::newRow("keypad 7 with NumLock") << 79u << unsigned(XK_KP_7) << true << 0x67 << 0x47u;
    QTest::newRow("keypad 7 without NumLock") << 79u << unsigned(XK_KP_Home) << true << 0x24 << 0x47u;
    // This gives CLEAR (0x0C), a key that the mapping knows although the widget does not send it.
    QTest::newRow("keypad 5 without NumLock") << 84u << unsigned(XK_KP_Begin) << true << 0x0C << 0x4Cu;
    QTest::newRow("keypad divide") << 106u << unsigned(XK_KP_Divide) << true << 0x6F << 0xE035u;
    // The symbol names something else entirely, but the keycode wins and gives F13.
    QTest::newRow("F13 under a launcher symbol") << 191u << 0x1008ff81u << true << 0x7C << 0x64u;
    QTest::newRow("less-than key of ISO boards") << 94u << unsigned(XK_less) << true << 0xE2 << 0x56u;
    // Pause is reported as unknown here, so both outputs are left unchecked.
    QTest::newRow("pause") << 127u << unsigned(XK_Pause) << false << 0 << 0u;
    // X keycodes start at 8.
    QTest::newRow("below the keycodes") << 7u << 0u << false << 0 << 0u;
}

void ViewerInputTest::x11Keys()
{
    QFETCH(unsigned, keycode);
    QFETCH(unsigned, keySymbol);
    QFETCH(bool, known);
    QFETCH(int, vk);
    QFETCH(unsigned, scan);
    // Separate from the expected columns because the function writes unsigned 32-bit values; they
    // are converted for the comparison.
    std::uint32_t virtualKey = 0;
    std::uint32_t scanCode = 0;
    QCOMPARE(x11KeyToWindows(keycode, keySymbol, virtualKey, scanCode), known);
    // The outputs mean something only when the function returned true.
    if (!known)
        return;
    QCOMPARE(int(virtualKey), vk);
    QCOMPARE(unsigned(scanCode), scan);
    // The host's physical key for that scan code is the keycode the event came from.
    QCOMPARE(unsigned(scanCodeEvdevKeycode(scanCode)), keycode);
}

void ViewerInputTest::closedGateSendsNothing()
{
    ViewerFixture viewer;
    // The first closed state: the fixture denies input while the picture is there. Even a move
    // with its last argument set to true is turned down.
    viewer.allowed = false;
    sendKey(viewer.widget.get(), QEvent::KeyPress, Qt::Key_A);
    QVERIFY(!viewer.widget->moveNormalized(QPoint(1, 1), true));
    viewer.allowed = true;
    // The second closed state: input is allowed again but there is no picture. Buttons, chords and
    // text are stopped as well, not only positions.
    viewer.widget->setPixmap(QPixmap());
    QVERIFY(!viewer.widget->button(1, true));
    viewer.widget->chord({{0x41, false}});
    QVERIFY(!viewer.widget->typeText(QStringLiteral("a")));
    QCOMPARE(describe(viewer.sent), QStringList{});
}

void ViewerInputTest::keyRepeatAndRelease()
{
    ViewerFixture viewer;
    QWidget* widget = viewer.widget.get();
    // Pressed before the widget had it: its release is not ours to send.
    sendKey(widget, QEvent::KeyRelease, Qt::Key_B);
    sendKey(widget, QEvent::KeyPress, Qt::Key_A);
    // On X11 a held key repeats as release and press pairs, both flagged as repeats. The repeated
    // release is dropped and the repeated press is sent as another key down, so the host sees the
    // key held throughout.
    sendKey(widget, QEvent::KeyRelease, Qt::Key_A, true);
    sendKey(widget, QEvent::KeyPress, Qt::Key_A, true);
    sendKey(widget, QEvent::KeyRelease, Qt::Key_A);
    // The key is no longer held after the release above, so a second one sends nothing.
    sendKey(widget, QEvent::KeyRelease, Qt::Key_A);
    sendKey(widget, QEvent::KeyPress, Qt::Key_Down);
    // Down (28) has the extended flag, taken from the Qt table because the event has no native
    // codes.
    QCOMPARE(describe(viewer.sent), (QStringList{"4 1 41 0", "4 1 41 0", "4 0 41 0", "4 1 28 1"}));
}

void ViewerInputTest::keysTheHostRefusesAreNotSent()
{
    ViewerFixture viewer;
    QWidget* widget = viewer.widget.get();
    // None of these leads to a key that may be sent, so each press is dropped without a trace.
    for (int key : {int(Qt::Key_Pause), int(Qt::Key_VolumeUp), int(Qt::Key_Plus), int(Qt::Key_unknown)})
        sendKey(widget, QEvent::KeyPress, key);
    // A Windows code the host's list lacks: the separator key has no scan code there.
    QVERIFY(!hostAcceptsKey(0x6C, false));
    // One unacceptable key stops the whole chord. Ctrl is fine by itself, but sending it alone
    // would press something the user did not ask for.
    viewer.widget->chord({{0xA2, false}, {0x6C, false}});
    QCOMPARE(describe(viewer.sent), QStringList{});
    // The keys were held back before reaching the sender, so this does not count as a refusal,
    // which would end input.
    QVERIFY(viewer.widget->inputEnabled());
}

void ViewerInputTest::focusLossReleasesOnce()
{
    ViewerFixture viewer;
    sendKey(viewer.widget.get(), QEvent::KeyPress, Qt::Key_Shift);
    loseFocus(viewer.widget.get());
    loseFocus(viewer.widget.get());
    sendKey(viewer.widget.get(), QEvent::KeyRelease, Qt::Key_Shift);
    // The first loss sends one release-everything event instead of a key up. After it nothing
    // counts as held, so the second loss and the late key release add nothing.
    QCOMPARE(describe(viewer.sent), (QStringList{"4 1 a0 0", "5 0 0 0"}));
}

void ViewerInputTest::pointerInsideAndOutsidePicture()
{
    // A 400 × 300 picture centred in a 600 × 400 widget: it spans x 100..499, y 50..349.
    ViewerFixture viewer(QSize(400, 300));
    ViewerInput* widget = viewer.widget.get();
    widget->resize(600, 400);
    widget->show();
    QVERIFY(QTest::qWaitForWindowExposed(widget));
    // Whatever showing the window may have sent is dropped, so the trace holds only the pointer
    // steps below.
    viewer.sent.clear();

    // x 50 lies left of the picture, and with no button held the move is ignored rather than
    // clamped.
    QTest::mouseMove(widget, QPoint(50, 200));
    QCOMPARE(describe(viewer.sent), QStringList{});
    // This is the picture's top left pixel. The position, 0 0, goes out before the button, so the
    // press lands in the right place.
    QTest::mousePress(widget, Qt::LeftButton, {}, QPoint(100, 50));
    // Held: the same point outside is clamped to the picture's edge.
    QTest::qWait(20);
    // x 50 clamps to 0 and y 380 to the bottom edge, ffff. The pause before it keeps the move
    // clear of the throttle.
    QTest::mouseMove(widget, QPoint(50, 380));
    // The release is outside as well but must still reach the host, or the button would stay down
    // there. Its position clamps to ffff 0 and is sent first.
    QTest::mouseRelease(widget, Qt::LeftButton, {}, QPoint(560, 10));
    // The point is inside the picture, so it is the button itself that is not passed on: the trace
    // ends with the release before it.
    QTest::mousePress(widget, Qt::BackButton, {}, QPoint(200, 200));
    QCOMPARE(describe(viewer.sent), (QStringList{"1 0 0 0", "2 1 1 0", "1 0 0 ffff", "1 0 ffff 0", "2 0 1 0"}));
    widget->hide();
}

void ViewerInputTest::throttledMoveCatchesUp()
{
    ViewerFixture viewer;
    ViewerInput* widget = viewer.widget.get();
    QVERIFY(widget->moveNormalized(QPoint(100, 100), false));
    // The call returns true even if the throttle keeps the move back; false is for a move the gate
    // turns down.
    QVERIFY(widget->moveNormalized(QPoint(200, 200), false));
    QVERIFY(widget->moveNormalized(QPoint(300, 300), false));
    // Whether or not the throttle dropped the later moves, the host's pointer ends where the
    // viewer's did, and a dropped middle position is never sent late.
    QTRY_COMPARE_WITH_TIMEOUT(describe(viewer.sent).last(), QStringLiteral("1 0 12c 12c"), 5000);
    // Leaves time for a late event to show up, so the check after it also covers a stale position
    // sent after the last one.
    QTest::qWait(50);
    QCOMPARE(describe(viewer.sent).last(), QStringLiteral("1 0 12c 12c"));
    QVERIFY(describe(viewer.sent).first() == QStringLiteral("1 0 64 64"));
    // Three moves at most: the throttle may drop some but must not add any. The first, 64 64 in
    // hex, always goes out at once.
    QVERIFY(viewer.sent.size() <= 3);
}

void ViewerInputTest::wheel_data()
{
    QTest::addColumn<QPoint>("angle");
    QTest::addColumn<QStringList>("sent");

    // The pointer's position goes first so that the host scrolls what is under it. In the wheel
    // event 0 is vertical and 1 horizontal, followed by the amount in hex: 240 is f0.
    QTest::newRow("one vertical step of 240") << QPoint(0, 240) << QStringList{"1 0 8000 8000", "3 0 f0 0"};
    QTest::newRow("1500 is sent as 1200") << QPoint(0, 1500) << QStringList{"1 0 8000 8000", "3 0 4b0 0"};
    QTest::newRow("-1500 is sent as -1200") << QPoint(0, -1500) << QStringList{"1 0 8000 8000", "3 0 -4b0 0"};
    // Qt counts a turn to the right as negative; the host's horizontal wheel as positive.
    QTest::newRow("right") << QPoint(-120, 0) << QStringList{"1 0 8000 8000", "3 1 78 0"};
    // Only the horizontal value changes its sign: 120 becomes -78 in hex, while the vertical -120
    // stays -78.
    QTest::newRow("both, vertical first")
        << QPoint(120, -120) << QStringList{"1 0 8000 8000", "3 0 -78 0", "3 1 -78 0"};
}

void ViewerInputTest::wheel()
{
    QFETCH(QPoint, angle);
    QFETCH(QStringList, sent);
    ViewerFixture viewer;
    sendWheel(viewer.widget.get(), kCentre, angle);
    QCOMPARE(describe(viewer.sent), sent);
}

void ViewerInputTest::touchTapAndDrag_data()
{
    QTest::addColumn<int>("travel");
    QTest::addColumn<QStringList>("sent");

    // Putting the finger down only moves the pointer. The click waits for the lift, when it is
    // known that this was not a drag, so the position appears twice before the button.
    QTest::newRow("tap") << 0 << QStringList{"1 0 8000 8000", "1 0 8000 8000", "2 1 1 0", "2 0 1 0"};
    // The click lands where the finger was lifted: pixel 647 × 65535 / 1280 is 33126, or 8166 in
    // hex.
    QTest::newRow("7 pixels is still a tap")
        << 7 << QStringList{"1 0 8000 8000", "1 0 8166 8000", "2 1 1 0", "2 0 1 0"};
    // At 8 pixels the button goes down at the starting point, so the object under the finger is
    // the one dragged. Pixel 648 gives 8199, sent once by the move and once more by the lift.
    QTest::newRow("8 pixels drags from where the finger went down")
        << 8 << QStringList{"1 0 8000 8000", "1 0 8000 8000", "2 1 1 0", "1 0 8199 8000", "1 0 8199 8000", "2 0 1 0"};
}

void ViewerInputTest::touchTapAndDrag()
{
    QFETCH(int, travel);
    QFETCH(QStringList, sent);
    ViewerFixture viewer;
    ViewerInput* widget = viewer.widget.get();
    widget->show();
    QVERIFY(QTest::qWaitForWindowExposed(widget));
    viewer.sent.clear();
    QPoint const lift = kCentre + QPoint(travel, 0);
    QTest::touchEvent(widget, touchScreen()).press(0, kCentre);
    // A tap gets no move event at all; each of these statements delivers its touch event when its
    // temporary ends.
    if (travel)
        QTest::touchEvent(widget, touchScreen()).move(0, lift);
    QTest::touchEvent(widget, touchScreen()).release(0, lift);
    QCOMPARE(describe(viewer.sent), sent);
    widget->hide();
}

void ViewerInputTest::twoFingerScroll_data()
{
    QTest::addColumn<int>("travel");
    QTest::addColumn<QStringList>("wheel");

    // One notch takes 28 pixels and is worth 120: 60 is 2 × 28 + 4, giving 240 or f0. The 4 kept
    // plus the next 24 make one more notch, 78.
    QTest::newRow("60 pixels: two notches, 4 pixels kept") << 60 << QStringList{"3 0 f0 0", "3 0 78 0"};
    // Ten notches take 280 pixels; the 120 left over go out with the next 24.
    QTest::newRow("400 pixels: at most ten notches") << 400 << QStringList{"3 0 4b0 0", "3 0 258 0"};
    // The sign follows the fingers, and the rest is kept with its sign too: -4 and -24 make one
    // notch upwards.
    QTest::newRow("up") << -60 << QStringList{"3 0 -f0 0", "3 0 -78 0"};
}

void ViewerInputTest::twoFingerScroll()
{
    QFETCH(int, travel);
    QFETCH(QStringList, wheel);
    // Taller than the default picture, so the fingers stay inside it even at y 400 + 400 + 24 =
    // 824.
    ViewerFixture viewer(QSize(1281, 1281));
    ViewerInput* widget = viewer.widget.get();
    widget->show();
    QVERIFY(QTest::qWaitForWindowExposed(widget));
    viewer.sent.clear();
    QPoint const a(600, 400);
    QPoint const b(700, 400);
    QPoint const step(0, travel);
    // Both fingers go down in one event and later move by the same step, which keeps the distance
    // between them at 100 pixels.
    QTest::touchEvent(widget, touchScreen()).press(0, a).press(1, b);
    QTest::touchEvent(widget, touchScreen()).move(0, a + step).move(1, b + step);
    // The travel kept meets 24 more pixels.
    QPoint const more(0, travel > 0 ? 24 : -24);
    QTest::touchEvent(widget, touchScreen()).move(0, a + step + more).move(1, b + step + more);
    QTest::touchEvent(widget, touchScreen()).release(0, a + step + more).release(1, b + step + more);
    QStringList const events = describe(viewer.sent);
    QVERIFY(!events.isEmpty());
    // Only the kind of the first event is checked, a move that places the pointer, not its
    // coordinates.
    QVERIFY2(events.first().startsWith(QLatin1String("1 0 ")), qPrintable(events.join(u'|')));
    // Nothing but wheel events may follow, so lifting the two fingers must not click.
    QCOMPARE(events.mid(1), wheel);
    widget->hide();
}

void ViewerInputTest::chords()
{
    ViewerFixture viewer;
    ViewerInput* widget = viewer.widget.get();
    QList<ViewerKey> const six{{0xA2, false}, {0xA4, false}, {0xA0, false}, {0x5B, true}, {0x41, false}, {0x42, false}};
    // Six keys are over the limit and the chord is dropped whole, not cut to five. An empty chord
    // is accepted and sends nothing.
    widget->chord(six);
    widget->chord({});
    QCOMPARE(describe(viewer.sent), QStringList{});

    // A Shift still held would turn Ctrl+C into another shortcut on the host, so the chord first
    // sends a release-everything event.
    sendKey(widget, QEvent::KeyPress, Qt::Key_Shift);
    widget->chord({{0xA2, false}, {0x43, false}});
    QCOMPARE(describe(viewer.sent),
             (QStringList{"4 1 a0 0", "5 0 0 0", "4 1 a2 0", "4 1 43 0", "4 0 43 0", "4 0 a2 0"}));
    // Nothing stays held: a focus loss sends nothing more.
    loseFocus(widget);
    QCOMPARE(viewer.sent.size(), 6);

    viewer.sent.clear();
    // Five keys are allowed: five presses and five releases. The last release is that of the first
    // key, a2, because they come up in reverse order.
    widget->chord(six.mid(0, 5));
    QCOMPARE(viewer.sent.size(), 10);
    QCOMPARE(describe(viewer.sent.last()), QStringLiteral("4 0 a2 0"));
}

void ViewerInputTest::text_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("typed");
    QTest::addColumn<QStringList>("sent");

    // One event per character, not per UTF-16 unit: the surrogate pair of U+1F600 is joined and
    // split into plane 1 and the low 16 bits, f600.
    QTest::newRow("Cyrillic, Latin and beyond the plane")
        << QStringLiteral("Жa\U0001F600") << true << QStringList{"6 0 0 416", "6 0 0 61", "6 0 1 f600"};
    QTest::newRow("64 units") << QString(64, u'x') << true << QStringList(64, QStringLiteral("6 0 0 78"));
    // One unit over the limit refuses the whole text; it is not shortened.
    QTest::newRow("65 units") << QString(65, u'x') << false << QStringList{};
    // The text is checked in full before anything goes out, otherwise the "a" in front would
    // already have been typed.
    QTest::newRow("a line feed") << QStringLiteral("a\nb") << false << QStringList{};
    QTest::newRow("a C1 control") << QStringLiteral("a\u0085") << false << QStringList{};
    QTest::newRow("DEL") << QStringLiteral("a\u007F") << false << QStringList{};
    QTest::newRow("a lone high surrogate") << (QStringLiteral("a") + QChar(0xD83D)) << false << QStringList{};
    QTest::newRow("a lone low surrogate") << (QChar(0xDE00) + QStringLiteral("a")) << false << QStringList{};
    // Empty text is reported as not typed, although there is nothing wrong with its characters.
    QTest::newRow("empty") << QString() << false << QStringList{};
}

void ViewerInputTest::text()
{
    QFETCH(QString, text);
    QFETCH(bool, typed);
    QFETCH(QStringList, sent);
    ViewerFixture viewer;
    QCOMPARE(viewer.widget->typeText(text), typed);
    QCOMPARE(describe(viewer.sent), sent);

    // Held keys are released before any text is typed.
    if (typed) {
        viewer.sent.clear();
        sendKey(viewer.widget.get(), QEvent::KeyPress, Qt::Key_Control);
        QVERIFY(viewer.widget->typeText(QStringLiteral("z")));
        QCOMPARE(describe(viewer.sent), (QStringList{"4 1 a2 0", "5 0 0 0", "6 0 0 7a"}));
    }
}

void ViewerInputTest::refusalDisablesInput()
{
    ViewerFixture viewer;
    ViewerInput* widget = viewer.widget.get();
    sendKey(widget, QEvent::KeyPress, Qt::Key_Shift);
    // Attempts count from 0: the Shift press was attempt 0, so the next event, the A press, is the
    // one refused.
    viewer.refuseAt = 1;
    sendKey(widget, QEvent::KeyPress, Qt::Key_A);
    QVERIFY(!widget->inputEnabled());
    QCOMPARE(viewer.failures, 1);
    // With input off, keys, the wheel, a focus loss and text are all ignored. They do not reach
    // the sender, so the failure count stays at 1.
    sendKey(widget, QEvent::KeyPress, Qt::Key_B);
    sendWheel(widget, kCentre, QPoint(0, 120));
    loseFocus(widget);
    QVERIFY(!widget->typeText(QStringLiteral("x")));
    // The refused A is not in the trace, and neither is a release for the Shift that was down.
    QCOMPARE(describe(viewer.sent), QStringList{"4 1 a0 0"});

    // Held state was forgotten with the refusal: enabling again starts clean.
    widget->setInputEnabled(true);
    // If Shift were still recorded as held, this would send a release-everything event.
    loseFocus(widget);
    sendKey(widget, QEvent::KeyPress, Qt::Key_B);
    QCOMPARE(describe(viewer.sent), (QStringList{"4 1 a0 0", "4 1 42 0"}));
    QCOMPARE(viewer.failures, 1);
}

void ViewerInputTest::disablingReleasesHeld()
{
    ViewerFixture viewer;
    ViewerInput* widget = viewer.widget.get();
    QVERIFY(widget->button(3, true));
    // Disabling must first let go of the held button, while events can still be sent. The second
    // call finds nothing held and adds nothing.
    widget->setInputEnabled(false);
    widget->setInputEnabled(false);
    QVERIFY(!widget->button(3, false));
    // A refused release-everything also ends input and reports it.
    widget->setInputEnabled(true);
    QVERIFY(widget->button(2, true));
    // The number of attempts so far is the index of the next one, so it is the release itself that
    // gets refused.
    viewer.refuseAt = viewer.attempts;
    widget->releaseRemote();
    QVERIFY(!widget->inputEnabled());
    QCOMPARE(viewer.failures, 1);
    // The second release is absent because it was refused; the one in the middle comes from
    // disabling input.
    QCOMPARE(describe(viewer.sent), (QStringList{"2 1 3 0", "5 0 0 0", "2 1 2 0"}));
}

KRV_TEST_WIDGETS_MAIN(ViewerInputTest)
#include "test_viewer_input.moc"
