// A small X client that draws on the capture tests' private X servers and reads them back.
#pragma once

#include "tests/support/xvfb_server.h"

#include <QImage>
#include <QRect>

#include <xcb/xcb.h>

namespace krv::test {

// The capture tests' private server: once started it is DISPLAY, which the capture opens.
class CaptureServer : public XvfbServer {
public:
    CaptureServer() : XvfbServer(DisplayVariable::pointedHere) {}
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
