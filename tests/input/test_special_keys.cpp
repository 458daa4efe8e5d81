// The special-keys panel over a viewer widget on the offscreen platform, and the cross-check that
// every key the widget and the panel can produce passes the host's injector.
#include "input/accepted_keys.h"
#include "input/special_keys.h"
#include "input/viewer_input.h"
#include "input/windows_input.h"
#include "platform/x11_key_symbols.h"

#include "tests/fakes/fake_input_injection.h"
#include "tests/input/input_trace.h"
#include "tests/input/viewer_fixture.h"
#include "tests/support/test_environment.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QtTest>

#include <X11/keysym.h>

using namespace krv;
using namespace krv::test;

namespace {

// A viewer widget with the panel beside it in one window.
struct Panel {
    QWidget window;
    ViewerFixture viewer;
    QWidget* panel = nullptr;

    Panel()
    {
        // Parenting both to one window lets a single show() expose the pair and makes that window
        // the owner the message box is checked against.
        viewer.widget->setParent(&window);
        panel = createSpecialKeys(viewer.widget.get(), &window);
        panel->move(1300, 0);
    }
    // The widget is a child of window by now, so the fixture gives up its ownership here. No event
    // loop runs between this body and the destruction of the members, so window deletes the widget
    // together with the panel.
    ~Panel() { viewer.widget.release()->deleteLater(); }

    // Looks a button up by its exact visible text, hidden buttons included, and returns the first
    // match. An unknown label ends the whole run through qFatal, so a renamed button must be
    // renamed here as well.
    QPushButton* button(QString const& text) const
    {
        for (QPushButton* candidate : panel->findChildren<QPushButton*>()) {
            if (candidate->text() == text)
                return candidate;
        }
        qFatal("no button %s", qPrintable(text));
    }
    // One string per event, four fields in hex: kind, then the three values. For a key these are
    // down or up, the Windows key code and the extended flag, so "4 1 a2 0" is left Ctrl going
    // down.
    QStringList sent() const { return describe(viewer.sent); }
};

// The host's injector over the fake desktop, fed the way the session feeds it: each event packed
// as its record and unpacked again.
struct Host {
    // Shared with the fake injection, which moves into input, so a test can still read what was
    // injected. It must be declared before input, whose initializer uses it.
    std::shared_ptr<FakeInputState> state = std::make_shared<FakeInputState>();
    WindowsInput input{std::make_unique<FakeInputInjection>(state), [] { return true; }};
    QStringList refusals;

    Host() { input.arm(); }
    // The result has the form the widget's sender needs: false tells the widget that the event was
    // refused.
    bool apply(RemoteInput const& event)
    {
        RemoteInput received;
        // A record that does not unpack is never handed to the injector; both kinds of failure end
        // up in refusals.
        if (!RemoteInput::unpack(event.pack(), received) || !input.apply(received)) {
            refusals << describe(event) + QStringLiteral(": ") + input.error();
            // Arms again after a refusal so that the events that follow are still judged on their
            // own.
            input.arm();
            return false;
        }
        return true;
    }
};

// Clicks whichever message box opens next and reports its title, text and owner.
struct MessageWatch {
    QString title;
    QString text;
    QWidget* owner = nullptr;

    // Must be called before the click that opens the box. The modal box runs its own event loop
    // inside that click, and the zero timer fires there; arming afterwards would be too late,
    // because the click returns only once the box is closed. The object must outlive the timer.
    void arm()
    {
        QTimer::singleShot(0, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // On failure this leaves only the lambda. The strings then stay empty and the
            // comparisons in the test fail too.
            QVERIFY(box);
            title = box->windowTitle();
            text = box->text();
            owner = box->parentWidget();
            box->accept();
        });
    }
};

} // namespace

class SpecialKeysTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void layout();
    void latchesAndKeys_data();
    void latchesAndKeys();
    void hiddenPanelClearsLatches();
    void secureAttentionOnlyReleases();
    void touchButtonChoice();
    void lettersSection();
    void disabledInputSendsNothing();
    void everyPanelKeyPassesTheHost();
    void everyWidgetKeyPassesTheHost();
};

void SpecialKeysTest::layout()
{
    Panel panel;
    // The search is recursive and ignores visibility, so the collapsed letters section is counted
    // as well.
    QList<QPushButton*> const buttons = panel.panel->findChildren<QPushButton*>();
    // 5 latches, 5 editing, 5 system, 9 keys, 8 navigation, 12 function keys, 3 touch, and the
    // letters section's 10 + 10 + 9 + 7 + 11 + 3.
    QCOMPARE(buttons.size(), 47 + 50);
    for (QPushButton* button : buttons) {
        // A click must not take the focus from the viewer, because losing the focus makes the
        // viewer release everything it holds.
        QCOMPARE(button->focusPolicy(), Qt::NoFocus);
        QCOMPARE(button->minimumSize(), QSize(40, 40));
        // With the width hint ignored, a long label cannot widen the panel; buttons may shrink to
        // the 40 pixel minimum. That matters because the scroll area has no horizontal bar to
        // reach anything cut off.
        QCOMPARE(button->sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
    }
    auto* scroll = panel.panel->findChild<QScrollArea*>();
    QVERIFY(scroll);
    QCOMPARE(scroll->maximumHeight(), 300);
    QCOMPARE(scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QVERIFY(panel.button(QStringLiteral("Касание: ЛКМ"))->isChecked());
    QVERIFY(!panel.button(QStringLiteral("Касание: ПКМ"))->isChecked());
}

void SpecialKeysTest::latchesAndKeys_data()
{
    // Latches are listed in the order they are clicked, which need not be the order in which they
    // are sent.
    QTest::addColumn<QStringList>("latches");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QStringList>("sent");

    QTest::newRow("Ctrl latched, then Tab")
        << QStringList{"Ctrl"} << "Tab" << QStringList{"4 1 a2 0", "4 1 9 0", "4 0 9 0", "4 0 a2 0"};
    // Shift is clicked first, yet Ctrl (a2) goes down before Shift (a0). The releases run in the
    // opposite order to the presses.
    QTest::newRow("Ctrl and Shift latched, then Esc")
        << QStringList{"Shift", "Ctrl"} << "Esc"
        << QStringList{"4 1 a2 0", "4 1 a0 0", "4 1 1b 0", "4 0 1b 0", "4 0 a0 0", "4 0 a2 0"};
    // The shortcut brings its own Ctrl; the latched Alt would show as a4 and does not appear.
    QTest::newRow("a latch does not combine with a shortcut")
        << QStringList{"Alt"} << "Ctrl+C" << QStringList{"4 1 a2 0", "4 1 43 0", "4 0 43 0", "4 0 a2 0"};
    // Fixes the full order Ctrl, Alt, Shift, Win whatever the click order. The Win key (5b) and
    // the arrow (25) carry the extended flag.
    QTest::newRow("all four latches and an arrow")
        << QStringList{"Win", "Shift", "Alt", "Ctrl"} << "←"
        << QStringList{"4 1 a2 0", "4 1 a4 0", "4 1 a0 0", "4 1 5b 1", "4 1 25 1",
                       "4 0 25 1", "4 0 5b 1", "4 0 a0 0", "4 0 a4 0", "4 0 a2 0"};
    QTest::newRow("Win+Space") << QStringList{} << "Win+Space"
                               << QStringList{"4 1 5b 1", "4 1 20 0", "4 0 20 0", "4 0 5b 1"};
    QTest::newRow("a function key") << QStringList{} << "F12" << QStringList{"4 1 7b 0", "4 0 7b 0"};
    QTest::newRow("Сброс clears the latches and sends nothing") << QStringList{"Ctrl"} << "Сброс" << QStringList{};
}

void SpecialKeysTest::latchesAndKeys()
{
    QFETCH(QStringList, latches);
    QFETCH(QString, key);
    QFETCH(QStringList, sent);
    Panel panel;
    for (QString const& latch : latches)
        panel.button(latch)->click();
    // Clicking a latch sends nothing by itself; its modifier goes out around this key, so the
    // whole trace comes from this one click.
    panel.button(key)->click();
    QCOMPARE(panel.sent(), sent);
    // A latch lasts for one key. It is also dropped by a shortcut that did not use it, and by the
    // reset button.
    for (char const* latch : {"Ctrl", "Alt", "Shift", "Win"})
        QVERIFY(!panel.button(QString::fromLatin1(latch))->isChecked());
}

void SpecialKeysTest::hiddenPanelClearsLatches()
{
    Panel panel;
    // Children of a window that is not shown are not visible either, so the panel has to be on
    // screen before hiding it means anything.
    panel.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel.window));
    panel.button(QStringLiteral("Alt"))->click();
    // With the panel visible and enabled, time alone must not clear a latch.
    QTest::qWait(400);
    QVERIFY(panel.button(QStringLiteral("Alt"))->isChecked());
    panel.panel->hide();
    // The clearing may need a turn of the event loop, so the state is polled for up to five
    // seconds instead of being read at once.
    QTRY_VERIFY_WITH_TIMEOUT(!panel.button(QStringLiteral("Alt"))->isChecked(), 5000);
    panel.panel->show();
    panel.button(QStringLiteral("Shift"))->click();
    // Disabling is the second way to lose the latches, tried with a fresh latch on the panel shown
    // again.
    panel.panel->setEnabled(false);
    QTRY_VERIFY_WITH_TIMEOUT(!panel.button(QStringLiteral("Shift"))->isChecked(), 5000);
    // A latch has sent nothing before it is cleared, so there is no key release to send either.
    QCOMPARE(panel.sent(), QStringList{});
}

void SpecialKeysTest::secureAttentionOnlyReleases()
{
    Panel panel;
    // Something has to be held on the host, otherwise there would be nothing to release and no
    // event to see.
    QVERIFY(panel.viewer.widget->button(1, true));
    panel.button(QStringLiteral("Ctrl"))->click();
    MessageWatch watch;
    watch.arm();
    panel.button(QStringLiteral("Ctrl+Alt+Del"))->click();
    // The press made above, then one release-everything event. No key event follows, not even for
    // the latched Ctrl.
    QCOMPARE(panel.sent(), (QStringList{"2 1 1 0", "5 0 0 0"}));
    QCOMPARE(watch.title, QStringLiteral("Ctrl+Alt+Del"));
    // The text is compared whole, so any change of wording in the panel has to be repeated here.
    QCOMPARE(watch.text, QStringLiteral("Windows защищает эту комбинацию (SAS). В текущей версии Korvane она "
                                        "недоступна. Для диспетчера задач используйте Ctrl+Shift+Esc."));
    // The owner is the top-level window, not the panel inside it.
    QCOMPARE(watch.owner, &panel.window);
    QVERIFY(!panel.button(QStringLiteral("Ctrl"))->isChecked());
}

void SpecialKeysTest::touchButtonChoice()
{
    Panel panel;
    ViewerInput* widget = panel.viewer.widget.get();
    panel.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel.window));
    QPushButton* right = panel.button(QStringLiteral("Касание: ПКМ"));
    right->click();
    // A second click on the chosen button must leave it chosen, not switch it off.
    right->click();
    QVERIFY(right->isChecked());
    QVERIFY(!panel.button(QStringLiteral("Касание: ЛКМ"))->isChecked());
    QCOMPARE(widget->touchButton, 2);

    static QPointingDevice* device = QTest::createTouchDevice();
    // The temporary sequence delivers its event when it is destroyed at the end of the statement,
    // so press and release arrive as two separate touch events.
    QTest::touchEvent(widget, device).press(0, QPoint(640, 360));
    QTest::touchEvent(widget, device).release(0, QPoint(640, 360));
    // The first event, the move sent when the finger goes down, is skipped. Lifting the finger
    // moves again and then clicks button 2 instead of button 1.
    QCOMPARE(panel.sent().mid(1), (QStringList{"1 0 8000 8000", "2 1 2 0", "2 0 2 0"}));

    panel.button(QStringLiteral("Касание: ЛКМ"))->click();
    QVERIFY(!right->isChecked());
    QCOMPARE(widget->touchButton, 1);
}

void SpecialKeysTest::lettersSection()
{
    Panel panel;
    panel.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel.window));
    QPushButton* letter = panel.button(QStringLiteral("Q"));
    // The section starts folded. The window is shown first because isVisible() is false for every
    // child of a hidden window, which would make this check pass for nothing.
    QVERIFY(!letter->isVisible());
    panel.button(QStringLiteral("Буквы / цифры"))->click();
    QVERIFY(letter->isVisible());
    panel.button(QStringLiteral("Shift"))->click();
    letter->click();
    panel.button(QStringLiteral("'"))->click();
    panel.button(QStringLiteral("Пробел"))->click();
    // Shift wraps only Q (51); the apostrophe (de) and the space (20) come out plain because the
    // first key used the latch up. Unfolding the section sent nothing.
    QCOMPARE(panel.sent(), (QStringList{"4 1 a0 0", "4 1 51 0", "4 0 51 0", "4 0 a0 0", "4 1 de 0", "4 0 de 0",
                                        "4 1 20 0", "4 0 20 0"}));
    panel.button(QStringLiteral("Буквы / цифры"))->click();
    QVERIFY(!letter->isVisible());
}

void SpecialKeysTest::disabledInputSendsNothing()
{
    Panel panel;
    panel.viewer.widget->setInputEnabled(false);
    for (QPushButton* button : panel.panel->findChildren<QPushButton*>()) {
        // This button opens a modal box, and its click would not return until something closed it.
        if (button->text() != QLatin1String("Ctrl+Alt+Del"))
            button->click();
    }
    QCOMPARE(panel.sent(), QStringList{});
}

// Every button, alone and under all four latches, sent through the record to the host's gate.
void SpecialKeysTest::everyPanelKeyPassesTheHost()
{
    Panel panel;
    Host host;
    // Replaces the fixture's recording sender, so the widget gets the host's own verdict on each
    // event.
    panel.viewer.widget->sender = [&host](RemoteInput const& event) { return host.apply(event); };
    // The latches serve as modifiers below, the section toggle only folds the letters, and the
    // first entry would open its modal box.
    QStringList const skipped{"Ctrl+Alt+Del", "Ctrl", "Alt", "Shift", "Win", "Буквы / цифры"};
    int clicked = 0;
    for (bool latched : {false, true}) {
        for (QPushButton* button : panel.panel->findChildren<QPushButton*>()) {
            if (skipped.contains(button->text()))
                continue;
            if (latched) {
                // A key uses the latches up, so they are set again before each button rather than
                // once per pass.
                for (char const* latch : {"Ctrl", "Alt", "Shift", "Win"})
                    panel.button(QString::fromLatin1(latch))->click();
            }
            button->click();
            ++clicked;
        }
    }
    // Guards against a loop that passes because it found next to nothing to click: 97 buttons less
    // the skipped ones, taken twice, is well above this floor.
    QVERIFY(clicked > 150);
    QCOMPARE(host.refusals, QStringList{});
    // A single refusal would have disabled the widget and silenced the buttons after it, so this
    // also shows that the run was not cut short.
    QVERIFY(panel.viewer.widget->inputEnabled());
    // A plain key under four latches gives ten events, five down and five up, so the second pass
    // supplies most of these.
    QVERIFY(host.state->sent.size() > 600);
}

// Every key the widget's tables can give, from Qt key codes and from X key events, is either one
// the host takes or one the widget keeps back; the ones kept back are few and named here.
void SpecialKeysTest::everyWidgetKeyPassesTheHost()
{
    Host host;
    QStringList keptBack;
    // Code 0 means the tables know no key and is skipped. A key the host does not take is noted by
    // its source; the rest go down and up again, so none stays held for the next one.
    auto tryKey = [&](ViewerKey key, QString const& source) {
        if (key.vk == 0)
            return;
        if (!hostAcceptsKey(key.vk, key.extended)) {
            keptBack << source;
            return;
        }
        host.apply({RemoteInput::Key, 1, key.vk, key.extended ? 1 : 0});
        host.apply({RemoteInput::Key, 0, key.vk, key.extended ? 1 : 0});
    };
    QList<int> qtKeys;
    // For printable ASCII the Qt key code is the character code; the keys without a character
    // start at Key_Escape.
    for (int key = 0x20; key <= 0x7E; ++key)
        qtKeys << key;
    for (int key = Qt::Key_Escape; key <= Qt::Key_Direction_R; ++key)
        qtKeys << key;
    for (int key : qtKeys) {
        // The keypad flag picks another Windows key for the same Qt code, for example 0x67 instead
        // of 0x37 for 7. Native codes are not allowed here, so only the Qt table is exercised.
        for (bool keypad : {false, true})
            tryKey(viewerKey(key, 0, 0, false, keypad), QStringLiteral("Qt key %1").arg(key, 0, 16));
    }
    for (std::uint32_t keycode = 8; keycode <= 255; ++keycode) {
        // On the keypad the symbol decides between digit and navigation key: a digit symbol stands
        // for NumLock on, a symbol that is no digit for NumLock off.
        for (std::uint32_t keySymbol : {std::uint32_t(XK_KP_0), std::uint32_t(XK_VoidSymbol)}) {
            std::uint32_t vk = 0;
            std::uint32_t scan = 0;
            // Keycodes without a Windows key, such as 127 for Pause, give false and are left out.
            if (x11KeyToWindows(keycode, keySymbol, vk, scan))
                tryKey(viewerKey(0, vk, scan, true, false), QStringLiteral("X keycode %1").arg(keycode));
        }
    }
    QCOMPARE(host.refusals, QStringList{});
    // The keypad's 5 without NumLock is CLEAR, which the host does not take.
    QCOMPARE(keptBack, QStringList{QStringLiteral("X keycode 84")});
}

KRV_TEST_WIDGETS_MAIN(SpecialKeysTest)
#include "test_special_keys.moc"
