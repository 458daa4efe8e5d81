// One desktop program in central mode under remote control of a test or the demo: it builds the
// program's own main window (krv::CentralWindow, as the agent does) and plays its user through
// the window's widgets. Commands come from --do arguments and then from standard input, one per
// line, and run in order; each waits for its condition and then prints one line on standard
// output. The host's display, the viewer's display and HOME come from the environment.
//
//   registered                   wait for registration; prints "id ID"
//   control                      wait until sessions are available; prints "control PORT", the
//                                local port of the control connection (a new one after a drop)
//   write-id FILE                writes the own ID to FILE
//   access PASSWORD RIGHTS MODE  the owner's access password (MODE attended or unattended)
//   connect ID|@FILE PASSWORD    types the target and password and presses "Подключиться"
//   accept                       presses "Принять подключение" once the request can be accepted
//   wait-secure / wait-closed    the session's carrier is secure / the session is over
//   wait-picture                 the viewer window shows a picture of the host's screen
//   click FX FY                  a left click in the viewer's picture at that fraction of it
//   type TEXT                    key presses of TEXT (letters, digits, spaces) in the viewer
//   screenshot FILE              saves this program's display as a PNG
//   end                          presses the viewer's or the home page's end button
//   finish                       the same while a session runs; nothing once it is over
//   windowed                     presses the viewer's «В окно» when its window is full screen
//   hold MS                      waits that long or until the session is over
//   close-viewer                 closes the viewer window
//   sleep MS                     waits that long
//   watch-marker W H             from now on prints "mark N T" whenever the viewer paints a
//                                picture whose marker (see markerValue) changed to N; T is the
//                                monotonic clock in microseconds. W H is the host screen's size.
//   quit
#include "app/central_window.h"
#include "app/central_window_private.h"
#include "app/viewer_window.h"
#include "core/settings_names.h"
#include "input/viewer_input.h"
#include "platform/hardware_inventory.h"
#include "tests/e2e/screen_marker.h"

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <deque>
#include <functional>
#include <unistd.h>

namespace krv {

struct CentralWindowProbe {
    static CentralWindowPrivate& of(CentralWindow& window) { return *window.d; }
};

} // namespace krv

namespace {

using namespace krv;
using namespace krv::test;

constexpr int kPollMs = 50;
constexpr int kCommandTimeoutMs = 90000;

void say(QString const& line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

class PaintWatcher : public QObject {
public:
    std::function<void()> onPaint;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && onPaint)
            onPaint();
        return QObject::eventFilter(watched, event);
    }
};

class Peer {
public:
    Peer() : d(CentralWindowProbe::of(window))
    {
        // The agent answers these from the session's desktop; a peer on its own display is on
        // the ordinary desktop whenever the seat says so.
        d.ordinaryUserDesktop = [this] { return d.pipeline->desktop.ordinaryViewerDesktop(); };
        d.ordinaryActiveSession = [this] { return d.pipeline->desktop.activeUserSession(); };
        window.show();
        QObject::connect(&timer, &QTimer::timeout, [this] { step(); });
        timer.start(kPollMs);
    }

    void add(QString const& command) { commands.push_back(command); }

private:
    // True when the command at the front is done.
    bool run(QStringList const& words)
    {
        QString const& verb = words.value(0);
        CentralClient& client = d.client;
        if (verb == QLatin1String("registered")) {
            if (!client.sessionAvailable() || client.storedId().isEmpty())
                return false;
            say(QStringLiteral("id ") + client.storedId());
        } else if (verb == QLatin1String("control")) {
            if (!client.sessionAvailable())
                return false;
            say(QStringLiteral("control %1").arg(client.controlSocket.localPort()));
        } else if (verb == QLatin1String("write-id")) {
            QFile file(words.value(1) + QStringLiteral(".part"));
            if (!file.open(QIODevice::WriteOnly) || file.write(client.storedId().toLatin1()) < 0)
                return fail(QStringLiteral("cannot write ") + words.value(1));
            file.close();
            file.rename(words.value(1));
            say(QStringLiteral("wrote ") + words.value(1));
        } else if (verb == QLatin1String("access")) {
            bool const unattended = words.value(3) == QLatin1String("unattended");
            if (!client.configureAccess(unattended, words.value(1), words.value(2).toInt(), false))
                return fail(QStringLiteral("access not stored"));
            d.refreshHomePage();
            say(QStringLiteral("access ") + words.value(3));
        } else if (verb == QLatin1String("connect")) {
            QString target = words.value(1);
            if (target.startsWith(QLatin1Char('@'))) {
                QFile file(target.mid(1));
                if (!file.open(QIODevice::ReadOnly))
                    return false;
                target = QString::fromLatin1(file.readAll()).trimmed();
            }
            if (d.targetIdField->text() != target)
                d.targetIdField->setText(target);
            if (d.remotePasswordField->text() != words.value(2))
                d.remotePasswordField->setText(words.value(2));
            if (!d.connectButton->isEnabled())
                return false;
            QTest::mouseClick(d.connectButton, Qt::LeftButton);
            say(QStringLiteral("requested ") + target);
        } else if (verb == QLatin1String("accept")) {
            if (!d.acceptButton->isVisible() || !d.acceptButton->isEnabled())
                return false;
            QTest::mouseClick(d.acceptButton, Qt::LeftButton);
            say(QStringLiteral("accepted"));
        } else if (verb == QLatin1String("wait-secure")) {
            if (!client.secureReady())
                return false;
            say(QStringLiteral("secure"));
        } else if (verb == QLatin1String("wait-closed")) {
            if (sessionRunning())
                return false;
            say(QStringLiteral("closed"));
        } else if (verb == QLatin1String("wait-picture")) {
            ViewerInput* const input = d.pipeline->viewerWindow.input();
            if (input->pixmap().isNull() || !input->isVisible())
                return false;
            say(QStringLiteral("picture %1x%2").arg(input->pixmap().width()).arg(input->pixmap().height()));
        } else if (verb == QLatin1String("click")) {
            return click(words.value(1).toDouble(), words.value(2).toDouble());
        } else if (verb == QLatin1String("type")) {
            ViewerInput* const input = d.pipeline->viewerWindow.input();
            if (!input->inputEnabled())
                return false;
            QTest::keyClicks(input, words.mid(1).join(QLatin1Char(' ')));
            say(QStringLiteral("typed"));
        } else if (verb == QLatin1String("screenshot")) {
            QScreen* const screen = QGuiApplication::primaryScreen();
            if (screen == nullptr || !screen->grabWindow(0).save(words.value(1), "PNG"))
                return fail(QStringLiteral("no screenshot"));
            say(QStringLiteral("screenshot ") + words.value(1));
        } else if (verb == QLatin1String("end")) {
            QPushButton* const end =
                d.pipeline->viewerWindow.window()->isVisible() ? d.pipeline->viewerWindow.endButton() : d.endButton;
            if (!end->isEnabled())
                return false;
            end->click();
            say(QStringLiteral("ended"));
        } else if (verb == QLatin1String("finish")) {
            if (!sessionRunning()) {
                say(QStringLiteral("finished"));
                return true;
            }
            return run({QStringLiteral("end")});
        } else if (verb == QLatin1String("windowed")) {
            if (d.pipeline->viewerWindow.window()->isFullScreen())
                d.pipeline->viewerWindow.fullScreenButton()->click();
            say(QStringLiteral("windowed"));
        } else if (verb == QLatin1String("hold")) {
            if (sessionRunning() && !started.hasExpired(words.value(1).toLongLong()))
                return false;
            say(QStringLiteral("held"));
        } else if (verb == QLatin1String("close-viewer")) {
            d.pipeline->viewerWindow.window()->close();
            say(QStringLiteral("closed-viewer"));
        } else if (verb == QLatin1String("sleep")) {
            if (!started.hasExpired(words.value(1).toLongLong()))
                return false;
            say(QStringLiteral("slept"));
        } else if (verb == QLatin1String("watch-marker")) {
            watchMarker(QSize(words.value(1).toInt(), words.value(2).toInt()));
            say(QStringLiteral("watching"));
        } else if (verb == QLatin1String("quit")) {
            d.exitProgram();
        } else {
            return fail(QStringLiteral("unknown command ") + verb);
        }
        return true;
    }

    // Reads the marker off every picture the viewer paints; the painted time is taken as the
    // paint event arrives, after the picture was set.
    void watchMarker(QSize hostScreen)
    {
        ViewerInput* const input = d.pipeline->viewerWindow.input();
        markerFilter.onPaint = [this, input, hostScreen] {
            QPixmap const picture = input->pixmap();
            if (picture.isNull())
                return;
            int const value = markerValue(picture.toImage(), hostScreen);
            if (value < 0 || value == lastMarker)
                return;
            lastMarker = value;
            say(QStringLiteral("mark %1 %2").arg(value).arg(monotonicMicroseconds()));
        };
        input->installEventFilter(&markerFilter);
    }

    bool sessionRunning() const { return d.client.secureReady() || !d.client.sessionId.isEmpty(); }

    bool click(double fx, double fy)
    {
        ViewerInput* const input = d.pipeline->viewerWindow.input();
        QPixmap const picture = input->pixmap();
        if (!input->inputEnabled() || picture.isNull())
            return false;
        QRect const area = input->contentsRect();
        QPoint const topLeft(area.left() + (area.width() - picture.width()) / 2,
                             area.top() + (area.height() - picture.height()) / 2);
        QPoint const at = topLeft + QPoint(qRound(fx * (picture.width() - 1)), qRound(fy * (picture.height() - 1)));
        QTest::mouseMove(input, at);
        QTest::mouseClick(input, Qt::LeftButton, Qt::NoModifier, at);
        say(QStringLiteral("clicked"));
        return true;
    }

    bool fail(QString const& reason)
    {
        say(QStringLiteral("error ") + reason);
        return true;
    }

    void step()
    {
        if (commands.empty())
            return;
        if (!started.isValid())
            started.start();
        QStringList const words = commands.front().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.isEmpty() || run(words)) {
            commands.pop_front();
            started.invalidate();
        } else if (started.hasExpired(kCommandTimeoutMs)) {
            say(QStringLiteral("error timeout ") + commands.front());
            commands.pop_front();
            started.invalidate();
        }
    }

    CentralWindow window;
    CentralWindowPrivate& d;
    PaintWatcher markerFilter;
    int lastMarker = -1;
    QTimer timer;
    std::deque<QString> commands;
    QElapsedTimer started;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QLatin1String(krv::kSettingsOrganization));
    QCoreApplication::setApplicationName(QStringLiteral("Korvane"));
    QApplication::setQuitOnLastWindowClosed(false);

    QStringList script;
    QStringList const arguments = app.arguments();
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == QLatin1String("--do")) {
            script << arguments[i + 1];
        } else if (arguments[i] == QLatin1String("--system-uuid")) {
            // Two programs on one machine would report the same hardware; each gets its own.
            HardwareInventory::setCommandForTesting(InventoryCommand{
                QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"),
                 QStringLiteral(R"(printf '{"system_uuid":["%1"],"cpu":["Korvane peer"]}')").arg(arguments[i + 1])}});
        }
    }

    Peer peer;
    for (QString const& command : script)
        peer.add(command);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        ssize_t const n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            return;
        }
        pending.append(buffer, n);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            peer.add(QString::fromUtf8(pending.left(end)).trimmed());
            pending.remove(0, end + 1);
        }
    });
    return app.exec();
}
