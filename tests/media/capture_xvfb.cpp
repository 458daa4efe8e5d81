#include "tests/media/capture_xvfb.h"

#include <cstdlib>
#include <cstring>

namespace krv::test {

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
