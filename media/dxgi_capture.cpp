#include "media/dxgi_capture.h"

#include "media/desktop_state.h"
#include "platform/seat_session.h"

#include <mutex>

namespace krv {

struct DxgiCapture::Impl {
    mutable std::mutex mutex;
    Snapshot published;
};

DxgiCapture::DxgiCapture() : impl_(std::make_unique<Impl>()) {}

DxgiCapture::~DxgiCapture()
{
    stop();
}

void DxgiCapture::start() {}

void DxgiCapture::stop()
{
    std::lock_guard lock(impl_->mutex);
    quint64 const sequence = impl_->published.sequence;
    impl_->published = Snapshot{};
    impl_->published.sequence = sequence;
}

DxgiCapture::Snapshot DxgiCapture::latest() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->published;
}

bool DxgiCapture::ordinaryDesktop()
{
    return observeLocalDesktopImpl(managedPhysicalConsole) == DesktopState::ordinary;
}

bool DxgiCapture::pointerVisible()
{
    CursorInfo info;
    info.size = sizeof info;
    return SeatSession::instance().cursorInfo(info) && (info.flags & kCursorShowing) != 0;
}

} // namespace krv
