// A test's own look at an X display where programs under test run as separate processes: the
// top-level window of a process by its title, whether it is mapped, a close request as a window
// manager sends it, and whether a system tray runs.
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cstdlib>
#include <cstring>

#include <xcb/xcb.h>

namespace krv::test {

class XDisplay {
public:
    // The display named `display`, or DISPLAY's when empty.
    explicit XDisplay(QString const& display = {})
        : connection_(xcb_connect(display.isEmpty() ? nullptr : display.toLocal8Bit().constData(), nullptr))
    {
        if (xcb_connection_has_error(connection_) == 0)
            root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    ~XDisplay() { xcb_disconnect(connection_); }
    XDisplay(XDisplay const&) = delete;
    XDisplay& operator=(XDisplay const&) = delete;

    // The top-level window of process `pid` with this title; 0 when there is none.
    xcb_window_t window(qint64 pid, QString const& title)
    {
        xcb_window_t found = XCB_NONE;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr);
        if (tree == nullptr)
            return found;
        xcb_window_t const* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && found == XCB_NONE; ++i) {
            if (cardinal(children[i], atom("_NET_WM_PID")) == quint32(pid) &&
                text(children[i], atom("_NET_WM_NAME")) == title)
                found = children[i];
        }
        std::free(tree);
        return found;
    }

    // The central window of process `pid`.
    xcb_window_t mainWindow(qint64 pid) { return window(pid, QStringLiteral("Korvane — центральная регистрация")); }

    bool mapped(xcb_window_t window)
    {
        xcb_get_window_attributes_reply_t* reply =
            xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
        bool const viewable = reply != nullptr && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(reply);
        return viewable;
    }

    // WM_DELETE_WINDOW, as a window manager's close button sends it.
    void requestClose(xcb_window_t window)
    {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<char const*>(&event));
        xcb_flush(connection_);
    }

    bool trayRuns()
    {
        xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
            connection_, xcb_get_selection_owner(connection_, atom("_NET_SYSTEM_TRAY_S0")), nullptr);
        bool const owned = reply != nullptr && reply->owner != XCB_NONE;
        std::free(reply);
        return owned;
    }

private:
    xcb_atom_t atom(char const* name)
    {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        xcb_atom_t const value = reply != nullptr ? reply->atom : XCB_NONE;
        std::free(reply);
        return value;
    }

    QByteArray property(xcb_window_t window, xcb_atom_t name)
    {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
        QByteArray value;
        if (reply != nullptr)
            value = QByteArray(static_cast<char const*>(xcb_get_property_value(reply)),
                               xcb_get_property_value_length(reply));
        std::free(reply);
        return value;
    }

    quint32 cardinal(xcb_window_t window, xcb_atom_t name)
    {
        QByteArray const value = property(window, name);
        quint32 number = 0;
        if (value.size() == sizeof number)
            std::memcpy(&number, value.constData(), sizeof number);
        return number;
    }

    QString text(xcb_window_t window, xcb_atom_t name) { return QString::fromUtf8(property(window, name)); }

    xcb_connection_t* connection_;
    xcb_window_t root_ = XCB_NONE;
};

} // namespace krv::test
