#include "tests/media/capture_xvfb.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace krv::test {
namespace {

bool displayAnswers(QString const& display)
{
    xcb_connection_t* connection = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    bool const answers = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return answers;
}

} // namespace

XvfbServer::~XvfbServer()
{
    kill();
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

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (fds[0] >= 0)
        posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    int const spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (fds[1] >= 0)
        ::close(fds[1]);
    if (spawned != 0) {
        pid_ = -1;
        if (fds[0] >= 0)
            ::close(fds[0]);
        return false;
    }
    if (display.isEmpty()) {
        std::string number;
        pollfd waitFor{fds[0], POLLIN, 0};
        char c = 0;
        while (::poll(&waitFor, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n')
            number.push_back(c);
        ::close(fds[0]);
        if (number.empty())
            return false;
        display_ = QStringLiteral(":") + QString::fromStdString(number);
    } else {
        display_ = display;
        QDeadlineTimer deadline(10000);
        while (!displayAnswers(display_)) {
            if (deadline.hasExpired() || ::waitpid(pid_, nullptr, WNOHANG) == pid_)
                return false;
            QThread::msleep(20);
        }
    }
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

XClient::XClient()
{
    connection_ = xcb_connect(nullptr, nullptr);
    if (!connected())
        return;
    xcb_screen_t const* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    root_ = screen->root;
    gc_ = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc_, root_, 0, nullptr);
}

XClient::~XClient()
{
    xcb_disconnect(connection_);
}

bool XClient::connected() const
{
    return xcb_connection_has_error(connection_) == 0;
}

void XClient::fill(QRect const& rect, quint32 rgb)
{
    std::uint32_t const value = rgb;
    xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &value);
    xcb_rectangle_t const r{std::int16_t(rect.x()), std::int16_t(rect.y()), std::uint16_t(rect.width()),
                            std::uint16_t(rect.height())};
    xcb_poly_fill_rectangle(connection_, root_, gc_, 1, &r);
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

QImage XClient::grab(QRect const& rect)
{
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        connection_,
        xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, std::int16_t(rect.x()), std::int16_t(rect.y()),
                      std::uint16_t(rect.width()), std::uint16_t(rect.height()), ~0u),
        nullptr);
    if (reply == nullptr)
        return {};
    QImage image(rect.size(), QImage::Format_RGB32);
    std::uint8_t const* data = xcb_get_image_data(reply);
    std::size_t const rowBytes = std::size_t(rect.width()) * 4;
    for (int y = 0; y < rect.height(); ++y) {
        auto* row = reinterpret_cast<quint32*>(image.scanLine(y));
        std::memcpy(row, data + y * rowBytes, rowBytes);
        for (int x = 0; x < rect.width(); ++x)
            row[x] |= 0xFF000000u;
    }
    std::free(reply);
    return image;
}

} // namespace krv::test
