// A whole central-mode session on loopback, measured from the host's screen to the viewer's
// paint: two desktop programs on private X servers and KorvaneDevCentral, with a scene program
// on the host's screen that changes it 30 times a second and draws a running number into its
// corner (tests/e2e/screen_marker.h). The viewer reports when it paints a picture with a new
// number. Printed per host screen size and scene: the draw-to-paint latency (median and 95th
// percentile), the pictures painted per second, and the peak resident memory of host and viewer.
// Figures only; nothing passes or fails.
//
//   bench_session_pipeline [SECONDS]        the measurement (default 10 s per scene)
//   bench_session_pipeline --scene NAME N   the scene (typing or scrolling) from number N
#include "tests/e2e/peer_process.h"
#include "tests/e2e/screen_marker.h"
#include "tests/support/devcentral_process.h"
#include "tests/support/xvfb_server.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>

using namespace krv::test;

namespace {

constexpr int kSceneStepMs = 33;
constexpr int kTypingCell = 14;
constexpr int kScrollStep = 8;
constexpr char kPassword[] = "bench-session-pass-7";

void say(QString const& line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

// The host's screen: text typed a character per step, or a page of lines that scrolls.
class Scene : public QWidget {
public:
    Scene(bool scrolling, int first) : scrolling_(scrolling), number_(first)
    {
        setWindowFlag(Qt::FramelessWindowHint);
        setGeometry(QGuiApplication::primaryScreen()->geometry());
        page_ = QImage(size(), QImage::Format_RGB32);
        page_.fill(Qt::white);
        if (scrolling_) {
            page_ = QImage(width(), height() * 2, QImage::Format_RGB32);
            page_.fill(Qt::white);
            QPainter painter(&page_);
            painter.setPen(Qt::darkBlue);
            for (int y = 0, line = 0; y < page_.height(); y += 22, ++line)
                painter.drawText(
                    60, y + 40,
                    QStringLiteral("%1  The quick brown fox jumps over the lazy dog; ").arg(line).repeated(4));
        }
        QObject::connect(&timer_, &QTimer::timeout, [this] { step(); });
        timer_.start(kSceneStepMs);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        if (scrolling_) {
            int const offset = (number_ * kScrollStep) % (page_.height() - height());
            painter.drawImage(0, 0, page_, 0, offset, width(), height());
        } else {
            painter.drawImage(0, 0, page_);
        }
        drawMarker(painter, number_ % kMarkerModulo);
        painter.end();
        say(QStringLiteral("drew %1 %2").arg(number_ % kMarkerModulo).arg(monotonicMicroseconds()));
    }

private:
    void step()
    {
        ++number_;
        if (scrolling_) {
            update();
            return;
        }
        // One more character on the page: only its cell and the marker change.
        int const columns = (width() - 80) / kTypingCell;
        int const typed = number_ % (columns * 40);
        QRect const cell(40 + typed % columns * kTypingCell, 80 + typed / columns * 22, kTypingCell, 22);
        QPainter painter(&page_);
        if (typed == 0)
            page_.fill(Qt::white);
        painter.setPen(Qt::black);
        painter.drawText(cell, Qt::AlignCenter, QString(QChar(u'a' + number_ % 26)));
        painter.end();
        update(typed == 0 ? rect() : cell);
        update(0, 0, (kMarkerBits + 2) * kMarkerCell, kMarkerCell);
    }

    bool scrolling_;
    int number_;
    QImage page_;
    QTimer timer_;
};

int runScene(int argc, char** argv)
{
    QApplication app(argc, argv);
    Scene scene(QString::fromLatin1(argv[2]) == QLatin1String("scrolling"), QString::fromLatin1(argv[3]).toInt());
    scene.show();
    return app.exec();
}

qint64 peakResidentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (QByteArray const& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

double percentile(QList<double> values, double share)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[qMin(values.size() - 1, qsizetype(share * double(values.size())))];
}

struct SceneFigures {
    QString scene;
    double medianMs = 0;
    double p95Ms = 0;
    double paintsPerSecond = 0;
    qsizetype samples = 0;
};

// Runs one scene on the host's display while the viewer reports its paints.
SceneFigures measureScene(QString const& name, int first, QString const& hostDisplay, PeerProcess& viewer, int seconds)
{
    QProcess scene;
    QTemporaryDir runtime;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), hostDisplay);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    scene.setProcessEnvironment(env);
    scene.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    scene.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--scene"), name, QString::number(first)});
    QHash<int, qint64> drawn;
    QList<double> latencies;
    QByteArray pending;
    qsizetype paints = 0;
    QElapsedTimer clock;
    clock.start();
    viewer.takeLines();
    while (clock.elapsed() < qint64(seconds) * 1000) {
        QTest::qWait(20);
        pending += scene.readAllStandardOutput();
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            QList<QByteArray> const words = pending.left(end).split(' ');
            pending.remove(0, end + 1);
            if (words.size() == 3 && words[0] == "drew" && !drawn.contains(words[1].toInt()))
                drawn.insert(words[1].toInt(), words[2].toLongLong());
        }
        for (QString const& line : viewer.takeLines()) {
            QStringList const words = line.split(QLatin1Char(' '));
            if (words.size() != 3 || words[0] != QLatin1String("mark"))
                continue;
            auto const at = drawn.constFind(words[1].toInt());
            if (at == drawn.constEnd())
                continue;
            ++paints;
            latencies.append(double(words[2].toLongLong() - *at) / 1000.0);
        }
    }
    scene.kill();
    scene.waitForFinished(5000);
    return SceneFigures{name, percentile(latencies, 0.5), percentile(latencies, 0.95), double(paints) / double(seconds),
                        latencies.size()};
}

int runMeasurement(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int const seconds = argc > 1 ? qMax(2, QString::fromLatin1(argv[1]).toInt()) : 10;
    DevCentralProcess server;
    QString error;
    if (!server.start({QStringLiteral("--disable-feature"), QStringLiteral("direct_tcp_v1")}, &error)) {
        say(QStringLiteral("KorvaneDevCentral did not start: ") + error);
        return 1;
    }
    server.exportEnvironment();
    say(QStringLiteral("host screen  scene      draw-to-paint median  p95       paints/s  samples  "
                       "host peak RSS  viewer peak RSS"));
    int next = 0;
    for (QSize const size : {QSize(1280, 720), QSize(2560, 1440)}) {
        QTemporaryDir homes;
        XvfbServer hostDisplay;
        XvfbServer viewerDisplay;
        if (!hostDisplay.start(XvfbServer::screen(size)) ||
            !viewerDisplay.start(XvfbServer::screen(QSize(1920, 1080)))) {
            say(QStringLiteral("Xvfb did not start"));
            return 1;
        }
        QString const tag = QStringLiteral("bench-%1x%2").arg(size.width()).arg(size.height());
        PeerProcess host(homes.path() + QStringLiteral("/host"), tag + QStringLiteral("-host"), hostDisplay.display());
        PeerProcess viewer(homes.path() + QStringLiteral("/viewer"), tag + QStringLiteral("-viewer"),
                           viewerDisplay.display());
        QString hostId;
        auto const expect = [&](PeerProcess& peer, QString const& command, QString const& answer) {
            QString const got = peer.command(command);
            if (got.startsWith(answer))
                return true;
            say(QStringLiteral("the session did not start at %1: \"%2\" gave \"%3\"").arg(tag, command, got));
            return false;
        };
        if (!expect(host, QStringLiteral("registered"), QStringLiteral("id ")))
            return 1;
        host.command(QStringLiteral("write-id ") + homes.path() + QStringLiteral("/host.id"));
        QFile idFile(homes.path() + QStringLiteral("/host.id"));
        if (idFile.open(QIODevice::ReadOnly))
            hostId = QString::fromLatin1(idFile.readAll());
        QString const connect = QStringLiteral("connect %1 %2").arg(hostId, QLatin1String(kPassword));
        QString const watch = QStringLiteral("watch-marker %1 %2").arg(size.width()).arg(size.height());
        if (!expect(viewer, QStringLiteral("registered"), QStringLiteral("id ")) ||
            !expect(host, QStringLiteral("access %1 3 attended").arg(QLatin1String(kPassword)),
                    QStringLiteral("access attended")) ||
            !expect(viewer, connect, QStringLiteral("requested ")) ||
            !expect(host, QStringLiteral("accept"), QStringLiteral("accepted")) ||
            !expect(viewer, QStringLiteral("wait-secure"), QStringLiteral("secure")) ||
            !expect(viewer, QStringLiteral("wait-picture"), QStringLiteral("picture ")) ||
            !expect(viewer, watch, QStringLiteral("watching")))
            return 1;
        for (QString const& scene : {QStringLiteral("typing"), QStringLiteral("scrolling")}) {
            SceneFigures const figures = measureScene(scene, next, hostDisplay.display(), viewer, seconds);
            next += 4000;
            say(QStringLiteral("%1  %2  %3 ms  %4 ms  %5  %6  %7 MB  %8 MB")
                    .arg(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()), -11)
                    .arg(figures.scene, -9)
                    .arg(figures.medianMs, 18, 'f', 1)
                    .arg(figures.p95Ms, 6, 'f', 1)
                    .arg(figures.paintsPerSecond, 8, 'f', 1)
                    .arg(figures.samples, 7)
                    .arg(double(peakResidentKiB(host.processId())) / 1024.0, 11, 'f', 1)
                    .arg(double(peakResidentKiB(viewer.processId())) / 1024.0, 13, 'f', 1));
        }
        viewer.command(QStringLiteral("end"));
        host.command(QStringLiteral("wait-closed"));
    }
    say(QStringLiteral("targets: host under 150 MB, viewer under 300 MB; the host sends at most 10 pictures a second"));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && QString::fromLatin1(argv[1]) == QLatin1String("--scene"))
        return runScene(argc, argv);
    return runMeasurement(argc, argv);
}
