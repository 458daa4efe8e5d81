#include "tests/fakes/fake_input_injection.h"

#include "platform/key_scan_codes.h"

namespace krv::test {

unsigned FakeInputInjection::sendInput(std::span<PlatformInput const> inputs)
{
    if (state_->failingCalls.contains(++state_->calls))
        return 0;
    for (PlatformInput const& input : inputs)
        state_->sent.append(input);
    return static_cast<unsigned>(inputs.size());
}

std::uint32_t FakeInputInjection::mapVirtualKey(std::uint32_t virtualKey)
{
    return virtualKeyToScanCode(virtualKey);
}

bool FakeInputInjection::keyDown(int virtualKey)
{
    return state_->localDown.contains(virtualKey);
}

bool FakeInputInjection::monitorAtOrigin(MonitorInfo& out)
{
    if (state_->monitorFails)
        return false;
    out = state_->monitor;
    return true;
}

} // namespace krv::test
