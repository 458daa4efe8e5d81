// A whole central-mode session on loopback, measured from the host's screen to the viewer's
// paint: two desktop programs on private X servers and KorvaneDevCentral, with a scene program
// on the host's screen that changes it 30 times a second and draws a running number into its
// corner (tests/e2e/screen_marker.h). The viewer reports when it paints a picture with a new
// number. Printed per host screen size and scene:
// - first-show latency (the headline): for every change drawn, the time until the viewer first
//   paints it or something newer; changes drawn over before the host sent them count too.
// - newest-shown latency: for every paint, the time since the newest change it shows was drawn.
// - the floor the host's cadence alone sets on first-show latency (no work at all), so that the
//   figures split into waiting and work.
// - pictures painted per second, and the peak resident memory of host and viewer beside the
//   memory goal for that size.
// Figures only; nothing passes or fails.
//
//   bench_session_pipeline [SECONDS]        the measurement (default 10 s per scene)
//   bench_session_pipeline --scene NAME N   the scene (typing or scrolling) from number N
#include "app/host_streaming.h"
#include "app/session_pipeline.h"
#include "media/dxgi_capture.h"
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
#include <cmath>
#include <cstdio>

using namespace krv::test;

namespace {

constexpr int kSceneStepMs = 33;
constexpr int kTypingCell = 14;
constexpr int kScrollStep = 8;
constexpr char kPassword[] = "bench-session-pass-7";
// After the measured seconds, paints are still read this long, so that the last changes drawn
// in time get their first paint (well above the cadence's longest wait).
constexpr int kGraceMs = 1500;
// Scene numbers stay apart between scenes, so that no paint is taken for another scene's change.
constexpr int kSceneNumberGap = 4000;

// The host screen sizes measured, each with the peak memory goal for host and viewer alike.
struct ScreenCase {
    QSize size;
    int memoryGoalMegabytes;
};
constexpr ScreenCase kScreens[] = {{QSize(1280, 720), 150}, {QSize(2560, 1440), 300}};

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

// The still step comes every kStillInterval but is checked only on the streaming tick, so steps
// lie kStillInterval rounded up to whole ticks apart.
double stillStepSpacingMs()
{
    int const tick = krv::SessionPipeline::kStreamTickMs;
    return double((krv::HostStreaming::kStillInterval + tick - 1) / tick * tick);
}

// What the host's cadence alone makes a change wait before its first paint, with no work at all:
// up to one capture pace until the capture takes an image with the change, then up to one still
// step spacing until a step sends that image. With the change at a random moment both waits are
// uniform and independent; returns the wait that `share` of the changes stay within (the
// quantile of the sum of the two).
double cadenceFloorMs(double share)
{
    double const pace = krv::DxgiCapture::kImagePaceMs;
    double const step = stillStepSpacingMs();
    double const a = std::min(pace, step);
    double const b = std::max(pace, step);
    if (share < a / (2 * b))
        return std::sqrt(2 * a * b * share);
    if (share <= 1 - a / (2 * b))
        return share * b + a / 2;
    return a + b - std::sqrt(2 * a * b * (1 - share));
}

struct SceneFigures {
    QString scene;
    double firstShowMedianMs = 0;
    double firstShowP95Ms = 0;
    double newestMedianMs = 0;
    double newestP95Ms = 0;
    double paintsPerSecond = 0;
    qsizetype changes = 0; // drawn in the measured seconds
    qsizetype unshown = 0; // of those, never painted by the end of the grace
};

// One scene's changes in the order drawn and the viewer's paints in the order painted.
class SceneLog {
public:
    // The first draw of each number counts; a number drawn again is the same change.
    void drawn(int number, qint64 at)
    {
        if (!index_.contains(number)) {
            index_.insert(number, changes_.size());
            changes_.append(at);
        }
    }
    // A paint counts when its number is a change drawn before it (a misread marker is not).
    void painted(int number, qint64 at)
    {
        auto const found = index_.constFind(number);
        if (found != index_.constEnd() && changes_[*found] <= at)
            paints_.append({*found, at});
    }

    // Latencies in ms of the changes drawn before `end` and of the paints of those changes.
    SceneFigures figures(qint64 end, int seconds) const
    {
        SceneFigures f;
        QList<double> firstShow;
        QList<double> newest;
        qsizetype paintsInTime = 0;
        for (Paint const& paint : paints_) {
            if (changes_[paint.change] >= end)
                continue;
            newest.append(double(paint.at - changes_[paint.change]) / 1000.0);
            if (paint.at < end)
                ++paintsInTime;
        }
        for (qsizetype change = 0; change < changes_.size() && changes_[change] < end; ++change) {
            ++f.changes;
            auto const shown = std::find_if(paints_.cbegin(), paints_.cend(), [&](Paint const& paint) {
                return paint.change >= change && paint.at >= changes_[change];
            });
            if (shown == paints_.cend())
                ++f.unshown;
            else
                firstShow.append(double(shown->at - changes_[change]) / 1000.0);
        }
        f.firstShowMedianMs = percentile(firstShow, 0.5);
        f.firstShowP95Ms = percentile(firstShow, 0.95);
        f.newestMedianMs = percentile(newest, 0.5);
        f.newestP95Ms = percentile(newest, 0.95);
        f.paintsPerSecond = double(paintsInTime) / double(seconds);
        return f;
    }

private:
    struct Paint {
        qsizetype change;
        qint64 at;
    };
    QHash<int, qsizetype> index_;
    QList<qint64> changes_; // draw times in microseconds, by change
    QList<Paint> paints_;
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
    SceneLog log;
    QByteArray pending;
    QElapsedTimer clock;
    clock.start();
    qint64 const end = monotonicMicroseconds() + qint64(seconds) * 1000000;
    viewer.takeLines();
    while (clock.elapsed() < qint64(seconds) * 1000 + kGraceMs) {
        QTest::qWait(20);
        pending += scene.readAllStandardOutput();
        qsizetype lineEnd;
        while ((lineEnd = pending.indexOf('\n')) >= 0) {
            QList<QByteArray> const words = pending.left(lineEnd).split(' ');
            pending.remove(0, lineEnd + 1);
            if (words.size() == 3 && words[0] == "drew")
                log.drawn(words[1].toInt(), words[2].toLongLong());
        }
        for (QString const& line : viewer.takeLines()) {
            QStringList const words = line.split(QLatin1Char(' '));
            if (words.size() == 3 && words[0] == QLatin1String("mark"))
                log.painted(words[1].toInt(), words[2].toLongLong());
        }
    }
    scene.kill();
    scene.waitForFinished(5000);
    SceneFigures figures = log.figures(end, seconds);
    figures.scene = name;
    return figures;
}

void printLegend()
{
    say(QStringLiteral("first-show: from each change drawn on the host to the viewer's first paint of it or of "
                       "something newer (every change counts, also those drawn over before they were sent).\n"
                       "newest-shown: from the drawing of the newest change a paint shows to that paint (only "
                       "changes that were painted count).\n"
                       "cadence floor: the first-show latency the host's cadence alone sets, without any work: up "
                       "to %1 ms until the capture (which pauses %1 ms after each image) takes the change, then up "
                       "to %2 ms until the next still step (steps come every %3 ms, checked on the %4 ms streaming "
                       "tick, so %2 ms apart); "
                       "median %5 ms, p95 %6 ms. What first-show adds above it is work and transport.\n"
                       "Latencies are median / 95th percentile in ms; paints/s counts paints with a new number; "
                       "changes are those drawn in the measured time (unshown: never painted).\n")
            .arg(krv::DxgiCapture::kImagePaceMs)
            .arg(stillStepSpacingMs(), 0, 'f', 0)
            .arg(krv::HostStreaming::kStillInterval)
            .arg(krv::SessionPipeline::kStreamTickMs)
            .arg(cadenceFloorMs(0.5), 0, 'f', 0)
            .arg(cadenceFloorMs(0.95), 0, 'f', 0));
    say(QStringLiteral("host screen  scene      first-show      newest-shown    cadence floor   paints/s  changes "
                       "(unshown)  host peak RSS  viewer peak RSS  goal for both"));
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
    printLegend();
    int next = 0;
    for (ScreenCase const& screen : kScreens) {
        QSize const size = screen.size;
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
            next += kSceneNumberGap;
            auto const pair = [](double median, double p95) {
                return QStringLiteral("%1 / %2").arg(median, 5, 'f', 1).arg(p95, 5, 'f', 1);
            };
            say(QStringLiteral("%1  %2  %3  %4  %5  %6  %7  %8 MB  %9 MB  %10")
                    .arg(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()), -11)
                    .arg(figures.scene, -9)
                    .arg(pair(figures.firstShowMedianMs, figures.firstShowP95Ms), -14)
                    .arg(pair(figures.newestMedianMs, figures.newestP95Ms), -14)
                    .arg(pair(cadenceFloorMs(0.5), cadenceFloorMs(0.95)), -14)
                    .arg(figures.paintsPerSecond, 8, 'f', 1)
                    .arg(QStringLiteral("%1 (%2)").arg(figures.changes).arg(figures.unshown), 17)
                    .arg(double(peakResidentKiB(host.processId())) / 1024.0, 11, 'f', 1)
                    .arg(double(peakResidentKiB(viewer.processId())) / 1024.0, 13, 'f', 1)
                    .arg(QStringLiteral("< %1 MB").arg(screen.memoryGoalMegabytes), 13));
        }
        viewer.command(QStringLiteral("end"));
        host.command(QStringLiteral("wait-closed"));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && QString::fromLatin1(argv[1]) == QLatin1String("--scene"))
        return runScene(argc, argv);
    return runMeasurement(argc, argv);
}
