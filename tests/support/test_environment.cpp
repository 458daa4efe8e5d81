#include "tests/support/test_environment.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

namespace krv::test {
namespace {

QString g_root;
QString g_display;

[[noreturn]] void fail(char const* what)
{
    std::fprintf(stderr, "test environment: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

QString makeFolder(QString const& path)
{
    if (!QDir().mkpath(path) || ::chmod(QFile::encodeName(path).constData(), 0700) != 0)
        fail("cannot create a private folder");
    return path;
}

void setVariable(char const* name, QString const& value)
{
    ::setenv(name, QFile::encodeName(value).constData(), 1);
}

// One "Name:  N kB" line of /proc/PID/status in bytes; -1 when it cannot be read.
qint64 statusBytes(qint64 pid, QByteArray const& name)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (QByteArray const& line : status.readAll().split('\n')) {
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

} // namespace

TestEnvironment::TestEnvironment(Display display)
{
    QByteArray base = qgetenv("TMPDIR");
    if (base.isEmpty())
        base = "/tmp";
    QByteArray pattern = base + "/korvane-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        fail("mkdtemp");
    g_root = QFile::decodeName(pattern);
    setVariable("HOME", makeFolder(g_root + "/home"));
    setVariable("XDG_CONFIG_HOME", makeFolder(g_root + "/config"));
    setVariable("XDG_DATA_HOME", makeFolder(g_root + "/data"));
    setVariable("XDG_CACHE_HOME", makeFolder(g_root + "/cache"));
    setVariable("XDG_STATE_HOME", makeFolder(g_root + "/state"));
    setVariable("XDG_RUNTIME_DIR", makeFolder(g_root + "/runtime"));
    if (display == Display::Xvfb) {
        xvfb_ = std::make_unique<XvfbServer>(XvfbServer::DisplayVariable::pointedHere);
        if (!xvfb_->start(XvfbServer::screen(QSize(1920, 1080)))) {
            errno = ETIMEDOUT;
            fail("Xvfb did not report a display");
        }
        g_display = xvfb_->display();
        setVariable("QT_QPA_PLATFORM", QStringLiteral("xcb"));
    }
}

TestEnvironment::~TestEnvironment()
{
    xvfb_.reset();
    if (qEnvironmentVariableIsEmpty("KRV_KEEP_TEST_FILES"))
        QDir(g_root).removeRecursively();
}

QString TestEnvironment::root()
{
    return g_root;
}
QString TestEnvironment::display()
{
    return g_display;
}

void useOffscreenScreen(QSize size)
{
    QString const path = g_root + QStringLiteral("/offscreen-screen.json");
    QFile config(path);
    QByteArray const json =
        QStringLiteral(
            R"({"windowFrameMargins": true, "screens": [{"name": "screen", "x": 0, "y": 0, "width": %1, "height": %2,)"
            R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
            .arg(size.width())
            .arg(size.height())
            .toUtf8();
    if (!config.open(QIODevice::WriteOnly) || config.write(json) != json.size())
        fail("cannot write the offscreen screen's configuration");
    config.close();
    setVariable("QT_QPA_PLATFORM", QStringLiteral("offscreen:configfile=") + path);
}

qint64 residentBytes(qint64 pid)
{
    return statusBytes(pid, "VmRSS:");
}

qint64 peakResidentBytes(qint64 pid)
{
    return statusBytes(pid, "VmHWM:");
}

} // namespace krv::test
