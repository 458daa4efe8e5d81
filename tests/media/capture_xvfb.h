// Private X servers for the capture tests, each with the options a case needs, and a small X client
// that draws on them: a server can be killed and started again on the same display.
#pragma once

#include <QImage>
#include <QRect>
#include <QString>
#include <QStringList>

#include <sys/types.h>
#include <xcb/xcb.h>

namespace krv::test {

class XvfbServer {
public:
    XvfbServer() = default;
    ~XvfbServer();
    XvfbServer(XvfbServer const&) = delete;
    XvfbServer& operator=(XvfbServer const&) = delete;

    // Starts Xvfb with `options` (for instance "-screen 0 640x480x24") on `display` (":N"), or on a
    // free display when empty, and points DISPLAY at it. False when it does not come up in 10 s.
    bool start(QStringList const& options, QString const& display = {});
    // Ends the server at once (SIGKILL) and waits for it.
    void kill();
    QString display() const { return display_; }

private:
    pid_t pid_ = -1;
    QString display_;
};

// A client of its own that draws on the root window and reads it back without shared memory.
class XClient {
public:
    XClient();
    ~XClient();
    XClient(XClient const&) = delete;
    XClient& operator=(XClient const&) = delete;

    bool connected() const;
    xcb_connection_t* connection() const { return connection_; }
    xcb_window_t root() const { return root_; }
    // Fills `rect` of the root window with 0xRRGGBB and waits until the server has done it.
    void fill(QRect const& rect, quint32 rgb);
    // The root window's pixels in `rect` as opaque RGB32, read with a plain get-image.
    QImage grab(QRect const& rect);

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_gcontext_t gc_ = 0;
};

} // namespace krv::test
