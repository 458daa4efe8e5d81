// A scripted desktop for the host's injector: records every input sent, reports chosen keys and
// buttons as held by the local user, shows a chosen monitor and fails chosen SendInput calls.
// The state is shared, so a test still reads it after the injector that owned the fake is gone.
#pragma once

#include "platform/input_injection.h"

#include <QSet>
#include <QVector>

#include <memory>

namespace krv::test {

struct FakeInputState {
    QVector<PlatformInput> sent;
    // Virtual keys (and buttonkey codes) the local user holds.
    QSet<int> localDown;
    MonitorInfo monitor{QRect(0, 0, 1920, 1080), QStringLiteral("\\\\.\\DISPLAY1"), true};
    bool monitorFails = false;
    // SendInput calls are numbered from 1; these ones inject nothing.
    QSet<int> failingCalls;
    int calls = 0;
};

class FakeInputInjection final : public InputInjection {
public:
    explicit FakeInputInjection(std::shared_ptr<FakeInputState> state) : state_(std::move(state)) {}

    unsigned sendInput(std::span<PlatformInput const> inputs) override;
    // The real layout table.
    std::uint32_t mapVirtualKey(std::uint32_t virtualKey) override;
    bool keyDown(int virtualKey) override;
    bool monitorAtOrigin(MonitorInfo& out) override;

private:
    std::shared_ptr<FakeInputState> state_;
};

} // namespace krv::test
