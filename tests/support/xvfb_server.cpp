#include "tests/support/xvfb_server.h"

#include <QDeadlineTimer>
#include <QThread>

#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace krv::test {
namespace {

bool displayAnswers(QString const& display)
{
    xcb_connection_t* connection = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    bool const answers = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return answers;
}

// Reads the display number Xvfb writes to -displayfd, up to its newline.
QString reportedDisplay(int fd)
{
    std::string number;
    pollfd waitFor{fd, POLLIN, 0};
    char c = 0;
    while (::poll(&waitFor, 1, 10000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n')
        number.push_back(c);
    return number.empty() ? QString() : QStringLiteral(":") + QString::fromStdString(number);
}

} // namespace

XvfbServer::~XvfbServer()
{
    kill();
}

QStringList XvfbServer::screen(QSize size)
{
    return {QStringLiteral("-screen"), QStringLiteral("0"),
            QStringLiteral("%1x%2x24").arg(size.width()).arg(size.height())};
}

bool XvfbServer::start(QStringList const& options, QString const& display)
{
    kill();
    int fds[2] = {-1, -1};
    if (display.isEmpty() && ::pipe(fds) != 0)
        return false;
    std::vector<std::string> words{"Xvfb"};
    if (display.isEmpty()) {
        words.push_back("-displayfd");
        words.push_back(std::to_string(fds[1]));
    } else {
        words.push_back(display.toStdString());
    }
    for (QString const& option : options)
        words.push_back(option.toStdString());
    for (char const* fixed : {"-nolisten", "tcp", "-noreset"})
        words.push_back(fixed);
    std::vector<char*> args;
    for (std::string& word : words)
        args.push_back(word.data());
    args.push_back(nullptr);

    pid_t const parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        if (fds[0] >= 0)
            ::close(fds[0]);
        int const devNull = ::open("/dev/null", O_RDWR);
        for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            ::dup2(devNull, stream);
        ::execvp("Xvfb", args.data());
        ::_exit(127);
    }
    if (fds[1] >= 0)
        ::close(fds[1]);
    if (pid_ < 0) {
        if (fds[0] >= 0)
            ::close(fds[0]);
        return false;
    }
    if (display.isEmpty()) {
        display_ = reportedDisplay(fds[0]);
        ::close(fds[0]);
    } else {
        display_ = display;
        QDeadlineTimer deadline(10000);
        while (!displayAnswers(display_)) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
                pid_ = -1; // it ended (the display was taken, for one): nothing to kill
            if (pid_ < 0 || deadline.hasExpired()) {
                display_.clear();
                break;
            }
            QThread::msleep(20);
        }
    }
    if (display_.isEmpty()) {
        kill();
        return false;
    }
    if (variable_ == DisplayVariable::pointedHere)
        qputenv("DISPLAY", display_.toLocal8Bit());
    return true;
}

void XvfbServer::kill()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

} // namespace krv::test
