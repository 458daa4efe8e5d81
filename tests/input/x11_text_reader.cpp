// A plain Xlib client that reads typed text the way terminal emulators and other Xlib programs
// do: a focused window, the locale's own input method and Xutf8LookupString. It prints "ready"
// and a newline once it holds the keyboard focus, then the UTF-8 text of every key press, and
// ends when its standard input closes.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <poll.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>

namespace {

bool waitForMap(Display* display, Window window)
{
    XEvent event;
    do
        XNextEvent(display, &event);
    while (event.type != MapNotify || event.xmap.window != window);
    return true;
}

void printText(XIC context, XKeyEvent* key)
{
    char text[64];
    KeySym symbol = NoSymbol;
    Status status = 0;
    int const length = Xutf8LookupString(context, key, text, sizeof text, &symbol, &status);
    if ((status == XLookupChars || status == XLookupBoth) && length > 0) {
        std::fwrite(text, 1, static_cast<std::size_t>(length), stdout);
        std::fflush(stdout);
    }
}

} // namespace

int main()
{
    if (!std::setlocale(LC_CTYPE, "C.UTF-8") || !XSupportsLocale() || !XSetLocaleModifiers("@im=none")) {
        std::fprintf(stderr, "x11_text_reader: no UTF-8 locale for Xlib\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "x11_text_reader: cannot open the display\n");
        return 2;
    }
    int const screen = DefaultScreen(display);
    Window const window = XCreateSimpleWindow(
        display, RootWindow(display, screen), 0, 0, static_cast<unsigned>(DisplayWidth(display, screen)),
        static_cast<unsigned>(DisplayHeight(display, screen)), 0, 0, WhitePixel(display, screen));
    XSelectInput(display, window, KeyPressMask | StructureNotifyMask);
    XIM method = XOpenIM(display, nullptr, nullptr, nullptr);
    XIC context = method ? XCreateIC(method, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window,
                                     XNFocusWindow, window, nullptr)
                         : nullptr;
    if (context == nullptr) {
        std::fprintf(stderr, "x11_text_reader: no input method\n");
        return 2;
    }
    // Xlib reads the keyboard's description, and starts following its changes, at the first key
    // it looks up; the host's programs have read keys long before text arrives.
    XKeyEvent probe{};
    probe.type = KeyPress;
    probe.display = display;
    probe.keycode = XKeysymToKeycode(display, XK_space);
    char ignored[8];
    XLookupString(&probe, ignored, sizeof ignored, nullptr, nullptr);
    XMapRaised(display, window);
    waitForMap(display, window);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSetICFocus(context);
    XSync(display, False);
    std::printf("ready\n");
    std::fflush(stdout);

    pollfd watched[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (XFilterEvent(&event, None))
                continue;
            if (event.type == MappingNotify)
                XRefreshKeyboardMapping(&event.xmapping);
            else if (event.type == KeyPress)
                printText(context, &event.xkey);
        }
        if (poll(watched, 2, -1) < 0)
            break;
        if (watched[1].revents != 0) {
            char discard[64];
            if (read(STDIN_FILENO, discard, sizeof discard) <= 0)
                break;
        }
    }
    XDestroyIC(context);
    XCloseIM(method);
    XCloseDisplay(display);
    return 0;
}
