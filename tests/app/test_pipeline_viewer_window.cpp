// The viewer window on the offscreen platform with a 1280 x 720 screen: closing only hides it,
// the toolbar's placement and automatic hiding in full screen on a test clock, the toolbar
// actions, the special-keys panel, the window fitting the screen and the remote text bar.
#include "app/viewer_window.h"
#include "input/viewer_input.h"
#include "tests/support/test_environment.h"

#include <QCursor>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTest>
#include <QWindow>

using namespace krv;

namespace {

struct Viewer {
    qint64 clock = 1000000;
    int ends = 0;
    QStringList details;
    bool accept = true;
    QList<RemoteInput> sent;
    ViewerWindow window{ViewerWindow::Hooks{
        .now = [this] { return clock; },
        .detail = [this](QString const& text) { details.append(text); },
        .endSession = [this] { ++ends; },
    }};

    Viewer()
    {
        ViewerInput* input = window.input();
        input->sender = [this](RemoteInput const& event) {
            if (accept)
                sent.append(event);
            return accept;
        };
        input->canSend = [] { return true; };
    }

    // A session with control: a picture shown and input on.
    void present()
    {
        window.presentSession(QStringLiteral("987654321"));
        QImage picture(320, 180, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        window.showPicture(picture);
        window.setInputEnabled(true);
        window.offerControl(true);
    }

    void placeAfter(qint64 ms)
    {
        clock += ms;
        window.placeToolbar();
    }

    // The session as above, windowed or full screen, with the special keys open and laid out.
    bool presentWithSpecialKeys(bool fullScreen)
    {
        present();
        if (!fullScreen)
            window.fullScreenButton()->click();
        if (!QTest::qWaitForWindowExposed(window.window()))
            return false;
        window.specialKeysButton()->click();
        placeAfter(0);
        window.window()->layout()->activate();
        return window.specialKeysPanel()->isVisible();
    }

    QPushButton* panelButton(QString const& text) const
    {
        for (QPushButton* button : window.specialKeysPanel()->findChildren<QPushButton*>()) {
            if (button->text() == text)
                return button;
        }
        qFatal("no button %s", qPrintable(text));
    }

    // Sent key events as "flag key" in hexadecimal.
    QStringList sentKeys() const
    {
        QStringList keys;
        for (RemoteInput const& event : sent) {
            if (event.type == RemoteInput::Key)
                keys << QStringLiteral("%1 %2").arg(event.flag).arg(event.a, 0, 16);
        }
        return keys;
    }
};

} // namespace

class PipelineViewerWindowTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void closingHidesAndKeepsTheWindow()
    {
        Viewer v;
        int closes = 0;
        v.window.window()->onClose = [&] { ++closes; };
        v.present();
        QVERIFY(QTest::qWaitForWindowExposed(v.window.window()));
        QVERIFY(!v.window.window()->close());
        QCOMPARE(closes, 1);
        QVERIFY(!v.window.visible());
        // The same window serves the next session.
        v.present();
        QVERIFY(v.window.visible());
        QCOMPARE(v.window.window()->windowTitle(), QStringLiteral("Korvane — 987654321"));
    }

    void fullScreenToolbarHides()
    {
        Viewer v;
        QCursor::setPos(400, 400);
        v.present();
        QVERIFY(QTest::qWaitForWindowExposed(v.window.window()));
        QVERIFY(v.window.window()->isFullScreen());
        QCOMPARE(v.window.fullScreenButton()->text(), QStringLiteral("В окно"));
        v.placeAfter(0);
        QWidget* toolbar = v.window.toolbar();
        int const width = v.window.window()->width();
        QCOMPARE(toolbar->y(), 0);
        QVERIFY(toolbar->width() >= ViewerWindow::kToolbarMinWidth);
        QCOMPARE(toolbar->x(), (width - toolbar->width()) / 2);
        QVERIFY(toolbar->isVisible());
        v.placeAfter(2499);
        QVERIFY(toolbar->isVisible());
        v.placeAfter(1);
        QVERIFY(!toolbar->isVisible());

        // The pointer over the toolbar's band brings it back and keeps it.
        QPoint const band = v.window.window()->mapToGlobal(QPoint(toolbar->x() + 5, toolbar->height() + 4));
        QCursor::setPos(band);
        v.placeAfter(10000);
        QVERIFY(toolbar->isVisible());
        v.placeAfter(5000);
        QVERIFY(toolbar->isVisible());
        // It goes 1.2 s after the pointer left.
        QCursor::setPos(v.window.window()->mapToGlobal(QPoint(toolbar->x() + 5, toolbar->height() + 5)));
        v.placeAfter(1199);
        QVERIFY(toolbar->isVisible());
        v.placeAfter(1);
        QVERIFY(!toolbar->isVisible());
    }

    void windowedToolbarSpansTheTop()
    {
        Viewer v;
        v.present();
        v.window.fullScreenButton()->click();
        QCOMPARE(v.window.fullScreenButton()->text(), QStringLiteral("На весь экран"));
        QVERIFY(!v.window.window()->isFullScreen());
        v.window.window()->resize(300, 400);
        v.placeAfter(100000);
        QWidget* toolbar = v.window.toolbar();
        QVERIFY(toolbar->isVisible());
        QCOMPARE(toolbar->geometry(), QRect(0, 0, 300, toolbar->sizeHint().height()));
        QCOMPARE(v.window.window()->layout()->contentsMargins().top(), toolbar->sizeHint().height());
    }

    void toolbarActions()
    {
        Viewer v;
        v.present();
        QVERIFY(v.window.keyboardButton()->isVisibleTo(v.window.window()));
        v.window.keyboardButton()->click();
        QVERIFY(v.window.textBar()->isVisible());
        QVERIFY(!v.window.specialKeysPanel()->isVisible());

        // The special keys replace the text bar and its text.
        v.window.textBar()->line()->setText(QStringLiteral("draft"));
        v.window.specialKeysButton()->click();
        QVERIFY(v.window.specialKeysPanel()->isVisible());
        QVERIFY(!v.window.textBar()->isVisible());
        QVERIFY(v.window.textBar()->line()->text().isEmpty());
        v.window.specialKeysButton()->click();
        QVERIFY(!v.window.specialKeysPanel()->isVisible());

        // Losing control hides the controls and empties the text bar.
        v.window.keyboardButton()->click();
        v.window.textBar()->line()->setText(QStringLiteral("draft"));
        v.window.offerControl(false);
        QVERIFY(!v.window.keyboardButton()->isVisibleTo(v.window.window()));
        QVERIFY(!v.window.specialKeysButton()->isVisibleTo(v.window.window()));
        QVERIFY(!v.window.textBar()->isVisible());
        QVERIFY(v.window.textBar()->line()->text().isEmpty());

        v.window.endButton()->click();
        QCOMPARE(v.ends, 1);
        QVERIFY(!v.window.visible());
    }

    void specialKeysPanelShowsEveryKey_data()
    {
        QTest::addColumn<bool>("fullScreen");
        QTest::newRow("windowed") << false;
        QTest::newRow("full screen") << true;
    }
    // The panel is as wide as its widest row of keys needs, each key as wide as its label, and
    // the picture takes the rest of the window.
    void specialKeysPanelShowsEveryKey()
    {
        QFETCH(bool, fullScreen);
        Viewer v;
        QVERIFY(v.presentWithSpecialKeys(fullScreen));
        QWidget* window = v.window.window();
        QWidget* panel = v.window.specialKeysPanel();
        int shown = 0;
        for (QPushButton* button : panel->findChildren<QPushButton*>()) {
            if (!button->isVisibleTo(panel))
                continue;
            ++shown;
            QRect const placed(button->mapTo(window, QPoint(0, 0)), button->size());
            int const label = button->fontMetrics().horizontalAdvance(button->text()) +
                              2 * button->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
            QVERIFY2(button->width() >= label, qPrintable(button->text()));
            QVERIFY2(placed.left() >= panel->x() && placed.right() < window->width(), qPrintable(button->text()));
        }
        // Everything but the hidden letters section: latches, shortcuts, keys, F-keys and touch.
        QCOMPARE(shown, 5 + 5 + 5 + 9 + 8 + 12 + 3);
        QCOMPARE(v.window.input()->width() + panel->width(), window->width());
        QVERIFY(v.window.input()->width() > panel->width());
    }

    void specialKeyClickReachesTheSender_data()
    {
        QTest::addColumn<bool>("fullScreen");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("sent");
        for (bool fullScreen : {false, true}) {
            char const* const mode = fullScreen ? "full screen" : "windowed";
            QTest::addRow("%s, Alt+Tab", mode)
                << fullScreen << QStringLiteral("Alt+Tab") << QStringList{"1 a4", "1 9", "0 9", "0 a4"};
            QTest::addRow("%s, F12 at the bottom", mode)
                << fullScreen << QStringLiteral("F12") << QStringList{"1 7b", "0 7b"};
        }
    }
    // A click where the key shows in the window (scrolled into view) reaches the session.
    void specialKeyClickReachesTheSender()
    {
        QFETCH(bool, fullScreen);
        QFETCH(QString, key);
        QFETCH(QStringList, sent);
        Viewer v;
        QVERIFY(v.presentWithSpecialKeys(fullScreen));
        QWidget* window = v.window.window();
        QPushButton* button = v.panelButton(key);
        auto* scroll = v.window.specialKeysPanel()->findChild<QScrollArea*>();
        scroll->ensureWidgetVisible(button);
        QPoint const centre = button->mapTo(window, button->rect().center());
        QVERIFY(QRect(scroll->viewport()->mapTo(window, QPoint(0, 0)), scroll->viewport()->size()).contains(centre));
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, centre);
        QCOMPARE(v.sentKeys(), sent);
    }

    void windowedGeometryFits_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QMargins>("frame");
        QTest::addColumn<QRect>("wanted");
        QTest::addColumn<QRect>("fitted");
        QRect const screen(0, 0, 1280, 720);
        QMargins const titled(4, 30, 4, 4);
        QTest::newRow("too tall for the screen")
            << screen << titled << QRect(4, 30, 1280, 760) << QRect(4, 30, 1272, 686);
        QTest::newRow("fits: kept") << screen << titled << QRect(100, 100, 600, 400) << QRect(100, 100, 600, 400);
        QTest::newRow("off the right edge: moved in")
            << screen << titled << QRect(1000, 100, 600, 400) << QRect(676, 100, 600, 400);
        QTest::newRow("frame above the top: moved down")
            << screen << titled << QRect(200, 0, 600, 400) << QRect(200, 30, 600, 400);
        QTest::newRow("a panel above the work area")
            << QRect(0, 32, 1280, 688) << titled << QRect(0, 0, 1280, 760) << QRect(4, 62, 1272, 654);
        QTest::newRow("a second screen to the left")
            << QRect(-1024, 0, 1024, 768) << QMargins() << QRect(-1100, 0, 1280, 760) << QRect(-1024, 0, 1024, 760);
    }
    void windowedGeometryFits()
    {
        QFETCH(QRect, available);
        QFETCH(QMargins, frame);
        QFETCH(QRect, wanted);
        QFETCH(QRect, fitted);
        QCOMPARE(fitWindowGeometry(available, frame, wanted), fitted);
    }

    // Leaving full screen puts the whole window, frame included, on the screen's work area, each
    // time: after the first session, and after the user made the window larger than the screen.
    void windowedModeFitsTheScreen()
    {
        Viewer v;
        v.present();
        DesktopViewerWindow* window = v.window.window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QRect const available = window->screen()->availableGeometry();
        QCOMPARE(available.size(), QSize(1280, 720));
        for (QSize const enlarged : {QSize(), QSize(1500, 900)}) {
            if (enlarged.isValid()) {
                window->resize(enlarged);
                v.window.fullScreenButton()->click();
                QTRY_VERIFY(window->isFullScreen());
            }
            v.window.fullScreenButton()->click();
            QTRY_VERIFY(!window->isFullScreen());
            // The frame as the window system reports it (the widget's own copy lags behind).
            QRect const framed = window->windowHandle()->frameGeometry();
            QVERIFY2(framed != window->geometry(), "the screen gives the window no frame");
            QVERIFY2(available.contains(framed), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                .arg(framed.x())
                                                                .arg(framed.y())
                                                                .arg(framed.width())
                                                                .arg(framed.height())));
        }
        // A window that fits stays where the user put it.
        QRect const placed(window->geometry().topLeft() + QPoint(20, 20), QSize(640, 400));
        window->setGeometry(placed);
        v.window.fullScreenButton()->click();
        QTRY_VERIFY(window->isFullScreen());
        v.window.fullScreenButton()->click();
        QTRY_COMPARE(window->geometry(), placed);
    }

    void textBar_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accept");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<int>("events");
        QTest::newRow("typed") << QStringLiteral("Привет 1") << true << false << 8 + 1;
        QTest::newRow("refused by the session") << QStringLiteral("abc") << false << true << 0;
        QTest::newRow("control character") << QStringLiteral("a\tb") << true << true << 0;
    }
    void textBar()
    {
        QFETCH(QString, text);
        QFETCH(bool, accept);
        QFETCH(bool, kept);
        QFETCH(int, events);
        Viewer v;
        v.accept = accept;
        v.present();
        v.window.keyboardButton()->click();
        QLineEdit* line = v.window.textBar()->line();
        line->setText(text);
        QTest::keyClick(line, Qt::Key_Return);
        QCOMPARE(line->text(), kept ? text : QString());
        // Typed text: a release-everything event only when something was held, then one event per
        // character (none was held here, so only the characters).
        QCOMPARE(v.sent.size(), events == 0 ? 0 : events - 1);
    }
};

KRV_TEST_WIDGETS_SCREEN_MAIN(PipelineViewerWindowTest, 1280, 720)
#include "test_pipeline_viewer_window.moc"
