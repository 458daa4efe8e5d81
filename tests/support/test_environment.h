// Gives each test process folders of its own for settings, data and runtime files (never the
// user's real ones) and, where a test needs a real display, a private Xvfb server.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QString>
#include <QTest>

#include "tests/support/xvfb_server.h"

#include <memory>

namespace krv::test {

class TestEnvironment {
public:
    enum class Display { None, Xvfb };

    // Must be constructed before the application object: Qt reads the folders from the
    // environment. With Display::Xvfb a server is started and DISPLAY points at it.
    explicit TestEnvironment(Display display = Display::None);
    ~TestEnvironment();
    TestEnvironment(TestEnvironment const&) = delete;
    TestEnvironment& operator=(TestEnvironment const&) = delete;

    // The private root; HOME and the XDG folders are below it.
    static QString root();
    // The display name (":N") of the private Xvfb, empty without one.
    static QString display();

private:
    std::unique_ptr<XvfbServer> xvfb_;
};

// Whether only the owner of `path` may read, write or enter it (no group or other bits).
inline bool isOwnerOnly(QString const& path)
{
    constexpr QFileDevice::Permissions kShared = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                                 QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                 QFileDevice::WriteOther | QFileDevice::ExeOther;
    QFileInfo const info(path);
    return info.exists() && (info.permissions() & kShared) == 0;
}

// Makes the offscreen platform of the application yet to be built show one screen of `size`
// (its default is 800 x 600); call it after the TestEnvironment and before the application.
void useOffscreenScreen(QSize size);

// The resident set size of a process, as the kernel reports it in /proc (bytes; -1 unknown),
// now and the highest it has been since the process started.
qint64 residentBytes(qint64 pid);
qint64 peakResidentBytes(qint64 pid);

} // namespace krv::test

// Test mains: a core, GUI or widgets application on the offscreen platform (for widgets, with
// a screen of a given size if need be), or widgets on a private Xvfb. `Setup` runs between the
// environment and the application.
#define KRV_TEST_MAIN_SETUP(AppClass, DisplayMode, TestClass, Setup)                                                   \
    int main(int argc, char** argv)                                                                                    \
    {                                                                                                                  \
        krv::test::TestEnvironment environment(DisplayMode);                                                           \
        Setup;                                                                                                         \
        AppClass app(argc, argv);                                                                                      \
        TestClass testObject;                                                                                          \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&testObject, argc, argv);                                                                  \
    }
#define KRV_TEST_MAIN_WITH(AppClass, DisplayMode, TestClass) KRV_TEST_MAIN_SETUP(AppClass, DisplayMode, TestClass, )

#define KRV_TEST_MAIN(TestClass)                                                                                       \
    KRV_TEST_MAIN_WITH(QCoreApplication, krv::test::TestEnvironment::Display::None, TestClass)
#define KRV_TEST_GUI_MAIN(TestClass)                                                                                   \
    KRV_TEST_MAIN_WITH(QGuiApplication, krv::test::TestEnvironment::Display::None, TestClass)
#define KRV_TEST_WIDGETS_MAIN(TestClass)                                                                               \
    KRV_TEST_MAIN_WITH(QApplication, krv::test::TestEnvironment::Display::None, TestClass)
#define KRV_TEST_WIDGETS_SCREEN_MAIN(TestClass, width, height)                                                         \
    KRV_TEST_MAIN_SETUP(QApplication, krv::test::TestEnvironment::Display::None, TestClass,                            \
                        krv::test::useOffscreenScreen(QSize(width, height)))
#define KRV_TEST_XVFB_MAIN(TestClass)                                                                                  \
    KRV_TEST_MAIN_WITH(QApplication, krv::test::TestEnvironment::Display::Xvfb, TestClass)
