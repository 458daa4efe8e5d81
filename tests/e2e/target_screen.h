// The host's screen of the end-to-end tests: a window over the host's whole display showing four
// coloured quarters, which records the clicks and keys the viewer's input makes; and the checks
// that the viewer's display shows it and that the viewer's input reaches it.
#pragma once

#include "tests/e2e/peer_process.h"
#include "tests/support/test_environment.h"

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QWidget>

namespace krv::test {

inline QColor const kQuarters[4] = {QColor(220, 30, 30), QColor(30, 200, 40), QColor(30, 60, 220),
                                    QColor(230, 210, 20)};

class TargetWindow : public QWidget {
public:
    QList<QPoint> clicks;
    QString typed;

    // Covers the whole primary screen, above every other window on it.
    bool cover()
    {
        setWindowFlag(Qt::FramelessWindowHint);
        setGeometry(QGuiApplication::primaryScreen()->geometry());
        show();
        if (!QTest::qWaitForWindowExposed(this))
            return false;
        raise();
        activateWindow();
        return true;
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        int const w = width() / 2, h = height() / 2;
        painter.fillRect(0, 0, w, h, kQuarters[0]);
        painter.fillRect(w, 0, width() - w, h, kQuarters[1]);
        painter.fillRect(0, h, w, height() - h, kQuarters[2]);
        painter.fillRect(w, h, width() - w, height() - h, kQuarters[3]);
    }
    void mousePressEvent(QMouseEvent* event) override
    {
        clicks.append(event->globalPosition().toPoint());
        activateWindow();
        setFocus();
    }
    void keyPressEvent(QKeyEvent* event) override { typed += event->text(); }
};

// The viewer's 1280x720 display shows the four quarters where the host's screen has them.
// Records a test failure otherwise.
inline void checkPicture(PeerProcess& viewer)
{
    constexpr int kColourTolerance = 40;
    auto near = [](QColor a, QColor b) {
        return qAbs(a.red() - b.red()) <= kColourTolerance && qAbs(a.green() - b.green()) <= kColourTolerance &&
               qAbs(a.blue() - b.blue()) <= kColourTolerance;
    };
    QCOMPARE(viewer.command(QStringLiteral("wait-picture")), QStringLiteral("picture 1280x720"));
    QString const shot = viewer.home() + QStringLiteral("/viewer-screen.png");
    // Away from the middle of each quarter, where the host's pointer rests after a click.
    QList<QPoint> const probes = {{200, 150}, {1080, 150}, {200, 560}, {1080, 560}};
    QString mismatch;
    bool const shown = QTest::qWaitFor(
        [&] {
            if (viewer.command(QStringLiteral("screenshot ") + shot) != QStringLiteral("screenshot ") + shot)
                return false;
            QImage const screen(shot);
            mismatch.clear();
            for (int i = 0; i < probes.size(); ++i) {
                QColor const seen = screen.pixelColor(probes[i]);
                if (!near(seen, kQuarters[i]))
                    mismatch += QStringLiteral("quarter %1 is %2; ").arg(i).arg(seen.name());
            }
            return mismatch.isEmpty();
        },
        30000);
    QVERIFY2(shown, qPrintable(mismatch));
}

// A click in the viewer's top right quarter and typed text arrive at the target window.
// Records a test failure otherwise.
inline void checkInput(PeerProcess& viewer, TargetWindow& target)
{
    target.clicks.clear();
    target.typed.clear();
    QCOMPARE(viewer.command(QStringLiteral("click 0.75 0.25")), QStringLiteral("clicked"));
    QVERIFY(QTest::qWaitFor([&] { return !target.clicks.isEmpty(); }, 20000));
    QSize const screen = QGuiApplication::primaryScreen()->size();
    QPoint const expected(screen.width() * 3 / 4, screen.height() / 4);
    QVERIFY2(
        (target.clicks.first() - expected).manhattanLength() <= 8,
        qPrintable(QStringLiteral("click at %1,%2").arg(target.clicks.first().x()).arg(target.clicks.first().y())));
    QCOMPARE(viewer.command(QStringLiteral("type korvane 42")), QStringLiteral("typed"));
    QVERIFY2(QTest::qWaitFor([&] { return target.typed == QLatin1String("korvane 42"); }, 20000),
             qPrintable(target.typed));
}

} // namespace krv::test
