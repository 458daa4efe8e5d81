#include "tests/support/test_environment.h"

#include <QByteArray>
#include <QDir>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Starts Xvfb with -displayfd so that it picks a free display and tells us which. The server
// dies with the test process (a crashed test must not leave it running) and does not hold the
// test's output open, so the test runner sees a crash at once.
pid_t startXvfb()
{
    int fds[2];
    if (::pipe(fds) != 0)
        fail("pipe for Xvfb");
    std::string const fdText = std::to_string(fds[1]);
    char const* args[] = {"Xvfb", "-displayfd", fdText.c_str(), "-screen", "0", "1920x1080x24",
                          "-nolisten", "tcp", "-noreset", nullptr};
    pid_t const parent = ::getpid();
    pid_t const pid = ::fork();
    if (pid < 0)
        fail("cannot start Xvfb");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        ::close(fds[0]);
        int const devNull = ::open("/dev/null", O_RDWR);
        for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            ::dup2(devNull, stream);
        ::execvp("Xvfb", const_cast<char**>(args));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    pollfd waitFor{fds[0], POLLIN, 0};
    char c = 0;
    while (::poll(&waitFor, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n')
        number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) {
        ::kill(pid, SIGTERM);
        errno = ETIMEDOUT;
        fail("Xvfb did not report a display");
    }
    g_display = QStringLiteral(":") + QString::fromStdString(number);
    setVariable("DISPLAY", g_display);
    setVariable("QT_QPA_PLATFORM", QStringLiteral("xcb"));
    return pid;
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
    if (display == Display::Xvfb)
        xvfbPid_ = startXvfb();
}

TestEnvironment::~TestEnvironment()
{
    if (xvfbPid_ > 0) {
        ::kill(xvfbPid_, SIGTERM);
        ::waitpid(xvfbPid_, nullptr, 0);
    }
    if (qEnvironmentVariableIsEmpty("KRV_KEEP_TEST_FILES"))
        QDir(g_root).removeRecursively();
}

QString TestEnvironment::root() { return g_root; }
QString TestEnvironment::display() { return g_display; }

} // namespace krv::test
