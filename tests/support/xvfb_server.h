// A private X server for tests: Xvfb with the options a test needs, on a free display or on one
// given (so a test can kill a server and start another in its place). It dies with the process
// that started it, so a crashed test leaves no server behind, and it holds none of that process's
// output, so the test runner sees a crash at once.
#pragma once

#include <QSize>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace krv::test {

class XvfbServer {
public:
    // Whether a started server becomes this process's DISPLAY, for code under test that opens the
    // default display.
    enum class DisplayVariable { untouched, pointedHere };

    explicit XvfbServer(DisplayVariable variable = DisplayVariable::untouched) : variable_(variable) {}
    ~XvfbServer();
    XvfbServer(XvfbServer const&) = delete;
    XvfbServer& operator=(XvfbServer const&) = delete;

    // The options of one 24-bit screen of `size`.
    static QStringList screen(QSize size);

    // Starts Xvfb with `options` (for instance screen(QSize(640, 480))) on `display` (":N"), or on
    // a free display when empty. False when it does not come up in 10 s.
    // Call it from the thread that stays for the server's life: the server ends with that thread.
    bool start(QStringList const& options, QString const& display = {});
    // Ends the server at once and waits for it.
    void kill();
    QString const& display() const { return display_; }
    // The server's process, -1 when none runs.
    pid_t pid() const { return pid_; }

private:
    DisplayVariable variable_;
    pid_t pid_ = -1;
    QString display_;
};

} // namespace krv::test
