// The viewer window on the offscreen platform: closing only hides it, the toolbar's placement and
// automatic hiding in full screen on a test clock, the toolbar actions and the remote text bar.
#include "app/viewer_window.h"
#include "input/viewer_input.h"
#include "tests/support/test_environment.h"

#include <QCursor>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTest>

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

KRV_TEST_WIDGETS_MAIN(PipelineViewerWindowTest)
#include "test_pipeline_viewer_window.moc"
