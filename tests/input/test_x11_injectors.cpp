// Injectors of one process on threads of their own, all on one private X server, as the agent's
// GUI thread and the capture worker open their X connections: they open and type at once
// (under ThreadSanitizer too).
#include "input/windows_input.h"
#include "platform/input_injection.h"

#include "tests/input/input_trace.h"
#include "tests/support/test_environment.h"
#include "tests/support/xvfb_server.h"

#include <QtTest>

#include <latch>
#include <memory>
#include <thread>
#include <vector>

using namespace krv;
using namespace krv::test;

namespace {

// Runs `work(i)` on `count` threads that start together.
template <typename Work> void atOnce(int count, Work work)
{
    std::latch start(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            work(i);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
}

} // namespace

class X11InjectorsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(xvfb_.start(XvfbServer::screen(QSize(640, 480)))); }
    void openAtOnce();
    void typeAtOnce();

private:
    XvfbServer xvfb_{XvfbServer::DisplayVariable::pointedHere};
};

void X11InjectorsTest::openAtOnce()
{
    constexpr int kThreads = 4;
    constexpr int kOpens = 8;
    std::vector<QStringList> failures(kThreads);
    atOnce(kThreads, [&](int i) {
        for (int open = 0; open < kOpens; ++open) {
            QString error;
            if (!openInputInjection(&error))
                failures[i] << error;
        }
    });
    for (QStringList const& failed : failures)
        QCOMPARE(failed, QStringList{});
}

void X11InjectorsTest::typeAtOnce()
{
    // An agent and a local-mode window: the spare keycodes of the default layout serve two.
    constexpr int kThreads = 2;
    QString const text = QStringLiteral("abc жжж 123");
    std::vector<QStringList> refusals(kThreads);
    atOnce(kThreads, [&](int i) {
        WindowsInput host(openInputInjection(), [] { return true; });
        if (!host.arm()) {
            refusals[i] << QStringLiteral("does not arm");
            return;
        }
        for (char32_t codePoint : text.toUcs4()) {
            if (!host.apply(textEvent(codePoint)))
                refusals[i] << host.error();
        }
    });
    for (QStringList const& refused : refusals)
        QCOMPARE(refused, QStringList{});
}

KRV_TEST_MAIN(X11InjectorsTest)
#include "test_x11_injectors.moc"
