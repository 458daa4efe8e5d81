#include "input/viewer_input.h"

#include "input/accepted_keys.h"
#include "platform/x11_key_symbols.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineF>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointingDevice>
#include <QTouchEvent>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace krv {
namespace {

constexpr int kNormalizedMax = 65535;
// Pointer moves go out at most once per this many milliseconds (dropped, not queued).
constexpr qint64 kMoveIntervalMs = 16;
constexpr qsizetype kMaxChordKeys = 5;
constexpr qsizetype kMaxTextUnits = 64;
// Touch: a finger this far (widget pixels) from where it went down starts a drag; two fingers
// scroll one wheel notch per this much travel, at most this many notches per event.
constexpr double kTouchDragDistance = 8.0;
constexpr double kScrollPixelsPerNotch = 28.0;
constexpr int kMaxScrollNotches = 10;
constexpr int kWheelNotch = 120;

constexpr int kVkShift = 0x10;
constexpr int kVkControl = 0x11;
constexpr int kVkMenu = 0x12;
constexpr unsigned kRightShiftScan = 0x36;

int clampNormalized(double value)
{
    // Half away from zero, as the picture's edges must reach 0 and 65535 exactly.
    return std::clamp(static_cast<int>(std::round(value)), 0, kNormalizedMax);
}

// The text events of `text`, one per code point, or an empty list when one of them breaks the
// rules of its kind.
QList<RemoteInput> textEvents(QString const& text)
{
    QList<RemoteInput> events;
    for (qsizetype i = 0; i < text.size(); ++i) {
        QChar const unit = text.at(i);
        char32_t codePoint = unit.unicode();
        if (unit.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            codePoint = QChar::surrogateToUcs4(unit, text.at(i + 1));
            ++i;
        }
        // The record's rules refuse lone surrogates along with the code points that may not be typed.
        RemoteInput const event{RemoteInput::Text, 0, static_cast<std::int32_t>(codePoint >> 16),
                                static_cast<std::int32_t>(codePoint & 0xFFFF)};
        if (!event.isValid())
            return {};
        events << event;
    }
    return events;
}

RemoteInput keyEvent(ViewerKey key, bool pressed)
{
    return {RemoteInput::Key, pressed ? 1 : 0, key.vk, key.extended ? 1 : 0};
}

int remoteButton(Qt::MouseButton button)
{
    switch (button) {
    case Qt::LeftButton:
        return 1;
    case Qt::RightButton:
        return 2;
    case Qt::MiddleButton:
        return 3;
    default:
        return 0;
    }
}

// On X (and Wayland) Qt's native codes are the X keycode and key symbol, not Windows codes.
bool nativeCodesAreX11()
{
    QString const platform = QGuiApplication::platformName();
    return platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland"));
}

ViewerKey keyOfEvent(QKeyEvent const* event)
{
    bool const keypad = event->modifiers() & Qt::KeypadModifier;
    std::uint32_t virtualKey = 0;
    std::uint32_t scanCode = 0;
    if (nativeCodesAreX11() &&
        x11KeyToWindows(event->nativeScanCode(), event->nativeVirtualKey(), virtualKey, scanCode))
        return viewerKey(event->key(), virtualKey, scanCode, true, keypad);
    return viewerKey(event->key(), 0, 0, false, keypad);
}

} // namespace

ViewerKey viewerKey(int qtKey, unsigned nativeVirtualKey, unsigned nativeScanCode, bool nativeAllowed, bool keypad)
{
    if (nativeAllowed && nativeVirtualKey >= 1 && nativeVirtualKey <= 255) {
        bool const extended = (nativeScanCode & 0x100) || ((nativeScanCode >> 8) & 0xFF) == 0xE0;
        int const vk = static_cast<int>(nativeVirtualKey);
        switch (vk) {
        case kVkShift:
            return {(nativeScanCode & 0xFF) == kRightShiftScan ? 0xA1 : 0xA0, extended};
        case kVkControl:
            return {extended ? 0xA3 : 0xA2, extended};
        case kVkMenu:
            return {extended ? 0xA5 : 0xA4, extended};
        default:
            return {vk, extended};
        }
    }
    if (qtKey == Qt::Key_Space || (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z))
        return {qtKey, false};
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9)
        return {(keypad ? 0x60 : 0x30) + (qtKey - Qt::Key_0), false};
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24)
        return {0x70 + (qtKey - Qt::Key_F1), false};
    switch (qtKey) {
    case Qt::Key_Apostrophe:
        return {0xDE, false};
    case Qt::Key_Asterisk:
        return {keypad ? 0x6A : 0, false};
    case Qt::Key_Plus:
        return {keypad ? 0x6B : 0, false};
    case Qt::Key_Comma:
        return {0xBC, false};
    case Qt::Key_Minus:
        return {keypad ? 0x6D : 0xBD, false};
    case Qt::Key_Period:
        return {keypad ? 0x6E : 0xBE, false};
    case Qt::Key_Slash:
        return keypad ? ViewerKey{0x6F, true} : ViewerKey{0xBF, false};
    case Qt::Key_Semicolon:
        return {0xBA, false};
    case Qt::Key_Equal:
        return {0xBB, false};
    case Qt::Key_BracketLeft:
        return {0xDB, false};
    case Qt::Key_Backslash:
        return {0xDC, false};
    case Qt::Key_BracketRight:
        return {0xDD, false};
    case Qt::Key_QuoteLeft:
        return {0xC0, false};
    case Qt::Key_Escape:
        return {0x1B, false};
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return {0x09, false};
    case Qt::Key_Backspace:
        return {0x08, false};
    case Qt::Key_Return:
        return {0x0D, false};
    case Qt::Key_Enter:
        return {0x0D, true};
    case Qt::Key_Insert:
        return {0x2D, true};
    case Qt::Key_Delete:
        return {0x2E, true};
    case Qt::Key_Print:
        return {0x2C, true};
    case Qt::Key_Home:
        return {0x24, true};
    case Qt::Key_End:
        return {0x23, true};
    case Qt::Key_Left:
        return {0x25, true};
    case Qt::Key_Up:
        return {0x26, true};
    case Qt::Key_Right:
        return {0x27, true};
    case Qt::Key_Down:
        return {0x28, true};
    case Qt::Key_PageUp:
        return {0x21, true};
    case Qt::Key_PageDown:
        return {0x22, true};
    case Qt::Key_Shift:
        return {0xA0, false};
    case Qt::Key_Control:
        return {0xA2, false};
    case Qt::Key_Meta:
        return {0x5B, true};
    case Qt::Key_Alt:
        return {0xA4, false};
    case Qt::Key_AltGr:
        return {0xA5, true};
    case Qt::Key_CapsLock:
        return {0x14, false};
    case Qt::Key_Menu:
        return {0x5D, true};
    default:
        return {};
    }
}

bool viewerPoint(QRect const& picture, QPointF const& pos, QPoint& out, bool clamp)
{
    if (!picture.isValid())
        return false;
    bool const inside = pos.x() >= picture.left() && pos.x() < picture.right() + 1 && pos.y() >= picture.top() &&
                        pos.y() < picture.bottom() + 1;
    if (!clamp && !inside)
        return false;
    double const spanX = std::max(picture.right() - picture.left(), 1);
    double const spanY = std::max(picture.bottom() - picture.top(), 1);
    out = QPoint(clampNormalized((pos.x() - picture.left()) * kNormalizedMax / spanX),
                 clampNormalized((pos.y() - picture.top()) * kNormalizedMax / spanY));
    return true;
}

ViewerInput::ViewerInput(QWidget* parent) : QLabel(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setAttribute(Qt::WA_AcceptTouchEvents);
    setAlignment(Qt::AlignCenter);
    setMargin(0);
    setIndent(0);
    pendingMoveTimer_.setSingleShot(true);
    pendingMoveTimer_.setTimerType(Qt::PreciseTimer);
    connect(&pendingMoveTimer_, &QTimer::timeout, this, &ViewerInput::sendPendingMove);
}

ViewerInput::~ViewerInput() = default;

bool ViewerInput::inputAllowed() const
{
    return inputEnabled_ && canSend && canSend();
}

bool ViewerInput::gateOpen() const
{
    return inputAllowed() && !pixmap().isNull();
}

void ViewerInput::forgetHeld()
{
    heldKeys_.clear();
    physicalKeys_.clear();
    heldButtons_.clear();
    touchId_ = -1;
    touchPressButton_ = 0;
    touchDragging_ = false;
    twoFingerScroll_ = false;
    scrollPointerPlaced_ = false;
    scrollAccumulated_ = 0;
}

void ViewerInput::setInputEnabled(bool enabled)
{
    if (!enabled && inputEnabled_) {
        releaseRemote();
        update();
    }
    inputEnabled_ = enabled;
    if (!enabled) {
        movePending_ = false;
        pendingMoveTimer_.stop();
    }
}

bool ViewerInput::send(RemoteInput const& event)
{
    if (!gateOpen() || !sender)
        return false;
    if (sender(event))
        return true;
    inputEnabled_ = false;
    movePending_ = false;
    pendingMoveTimer_.stop();
    forgetHeld();
    if (onSendFailed)
        onSendFailed();
    return false;
}

bool ViewerInput::moveNormalized(QPoint normalized, bool force)
{
    if (!gateOpen())
        return false;
    if (!force && moveTimer_.isValid() && moveTimer_.elapsed() <= kMoveIntervalMs) {
        // The newest dropped position goes out once the throttle opens, so that the host's
        // pointer ends where the viewer's did.
        pendingMove_ = normalized;
        movePending_ = true;
        if (!pendingMoveTimer_.isActive())
            pendingMoveTimer_.start(static_cast<int>(kMoveIntervalMs + 1 - moveTimer_.elapsed()));
        return true;
    }
    movePending_ = false;
    pendingMoveTimer_.stop();
    moveTimer_.restart();
    return send({RemoteInput::PointerMove, 0, normalized.x(), normalized.y()});
}

void ViewerInput::sendPendingMove()
{
    if (!movePending_)
        return;
    movePending_ = false;
    moveNormalized(pendingMove_, false);
}

bool ViewerInput::move(QPointF pos, bool force, bool clamp)
{
    if (!gateOpen())
        return false;
    QSizeF const size = pixmap().deviceIndependentSize();
    QSize const picture(qRound(size.width()), qRound(size.height()));
    QRect const area = contentsRect();
    if (picture.width() > area.width() || picture.height() > area.height())
        return false;
    QRect const placed(area.left() + (area.width() - picture.width()) / 2,
                       area.top() + (area.height() - picture.height()) / 2, picture.width(), picture.height());
    QPoint normalized;
    if (!viewerPoint(placed, pos, normalized, clamp))
        return false;
    return moveNormalized(normalized, force);
}

bool ViewerInput::button(int button, bool pressed)
{
    if (button < 1 || button > 3 || !gateOpen())
        return false;
    if (pressed == heldButtons_.contains(button))
        return true;
    if (!send({RemoteInput::Button, pressed ? 1 : 0, button, 0}))
        return false;
    if (pressed)
        heldButtons_.insert(button);
    else
        heldButtons_.erase(button);
    return true;
}

bool ViewerInput::keyboard(QKeyEvent* event)
{
    if (!gateOpen())
        return false;
    // Platforms without native codes (0) have no physical key to go by; the key itself is its
    // own identity there.
    quint32 const physical = event->nativeScanCode();
    auto const pressedBefore = physical != 0 ? physicalKeys_.find(physical) : physicalKeys_.end();
    bool const known = pressedBefore != physicalKeys_.end();
    ViewerKey const key = known ? pressedBefore->second : keyOfEvent(event);
    if (event->type() == QEvent::KeyPress) {
        // A key the host would refuse suspends control there, so it is not sent at all.
        if (key.vk == 0 || !hostAcceptsKey(key.vk, key.extended))
            return false;
        if (!send(keyEvent(key, true)))
            return false;
        heldKeys_.insert(key.id());
        if (physical != 0)
            physicalKeys_[physical] = key;
        return true;
    }
    if (event->isAutoRepeat())
        return false;
    if (known)
        physicalKeys_.erase(pressedBefore);
    if (!heldKeys_.contains(key.id()))
        return false;
    if (!send(keyEvent(key, false)))
        return false;
    heldKeys_.erase(key.id());
    return true;
}

void ViewerInput::chord(QList<ViewerKey> const& keys)
{
    if (!gateOpen() || keys.isEmpty() || keys.size() > kMaxChordKeys)
        return;
    for (ViewerKey const& key : keys) {
        if (!hostAcceptsKey(key.vk, key.extended))
            return;
    }
    releaseRemote();
    if (!gateOpen())
        return;
    for (ViewerKey const& key : keys) {
        if (!send(keyEvent(key, true)))
            return;
        heldKeys_.insert(key.id());
    }
    for (qsizetype i = keys.size(); i-- > 0;) {
        if (!send(keyEvent(keys[i], false)))
            return;
        heldKeys_.erase(keys[i].id());
    }
}

bool ViewerInput::typeText(QString const& text)
{
    if (!gateOpen() || text.isEmpty() || text.size() > kMaxTextUnits)
        return false;
    QList<RemoteInput> const events = textEvents(text);
    if (events.isEmpty())
        return false;
    releaseRemote();
    if (!gateOpen())
        return false;
    for (RemoteInput const& event : events) {
        if (!send(event))
            return false;
    }
    return true;
}

void ViewerInput::releaseRemote()
{
    bool const held = !heldKeys_.empty() || !heldButtons_.empty();
    forgetHeld();
    if (!held || !inputAllowed() || !sender)
        return;
    if (!sender({RemoteInput::ReleaseAll, 0, 0, 0})) {
        inputEnabled_ = false;
        if (onSendFailed)
            onSendFailed();
    }
}

void ViewerInput::mouseEvent(QMouseEvent* event)
{
    QPointingDevice const* device = event->pointingDevice();
    // Mouse events that Qt made from touch: the touch handling has dealt with them.
    if (device && device->type() == QInputDevice::DeviceType::TouchScreen)
        return;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        int const pressed = remoteButton(event->button());
        if (pressed && move(event->position(), true, false)) {
            setFocus(Qt::MouseFocusReason);
            button(pressed, true);
        }
        break;
    }
    case QEvent::MouseButtonRelease: {
        int const released = remoteButton(event->button());
        if (!released || !heldButtons_.contains(released))
            break;
        if (move(event->position(), true, true))
            button(released, false);
        else
            releaseRemote();
        break;
    }
    case QEvent::MouseMove:
        move(event->position(), false, !heldButtons_.empty());
        break;
    default:
        break;
    }
}

void ViewerInput::wheel(QWheelEvent* event)
{
    if (!move(event->position(), true, false))
        return;
    QPoint const delta = event->angleDelta();
    auto clampWheel = [](int value) {
        return std::clamp(value, -RemoteInput::kMaxWheelDelta, RemoteInput::kMaxWheelDelta);
    };
    if (delta.y() != 0 && !send({RemoteInput::Wheel, 0, clampWheel(delta.y()), 0}))
        return;
    // Qt counts a turn to the right as negative, the host's horizontal wheel as positive.
    if (delta.x() != 0)
        send({RemoteInput::Wheel, 1, clampWheel(-delta.x()), 0});
}

void ViewerInput::touch(QTouchEvent* event)
{
    QList<QEventPoint> const& points = event->points();
    QEvent::Type const type = event->type();
    if (points.isEmpty()) {
        if (type == QEvent::TouchBegin) {
            if (twoFingerScroll_)
                releaseRemote();
        } else if (twoFingerScroll_) {
            twoFingerScroll_ = false;
            touchId_ = -1;
        } else if (type == QEvent::TouchEnd && touchId_ != -1) {
            releaseRemote();
        }
        return;
    }
    if (type == QEvent::TouchBegin && twoFingerScroll_)
        releaseRemote();

    int down = 0;
    QPointF sum;
    bool changed = false;
    for (QEventPoint const& point : points) {
        if (point.state() != QEventPoint::Released) {
            ++down;
            sum += point.position();
        }
        if (point.state() == QEventPoint::Pressed || point.state() == QEventPoint::Released)
            changed = true;
    }

    if (down >= 2) {
        QPointF const centre = sum / down;
        if (!twoFingerScroll_) {
            releaseRemote();
            twoFingerScroll_ = true;
            scrollLastY_ = centre.y();
            scrollAccumulated_ = 0;
            scrollPointerPlaced_ = move(centre, true, false);
        } else if (changed) {
            scrollLastY_ = centre.y();
            scrollAccumulated_ = 0;
        } else if (scrollPointerPlaced_) {
            scrollAccumulated_ += centre.y() - scrollLastY_;
            scrollLastY_ = centre.y();
            int const notches = std::clamp(static_cast<int>(std::trunc(scrollAccumulated_ / kScrollPixelsPerNotch)),
                                           -kMaxScrollNotches, kMaxScrollNotches);
            if (notches != 0) {
                send({RemoteInput::Wheel, 0, notches * kWheelNotch, 0});
                scrollAccumulated_ -= notches * kScrollPixelsPerNotch;
            }
        }
        return;
    }
    if (twoFingerScroll_) {
        if (type == QEvent::TouchEnd || down == 0) {
            twoFingerScroll_ = false;
            touchId_ = -1;
        }
        return;
    }

    for (QEventPoint const& point : points) {
        if (type == QEvent::TouchBegin && touchId_ == -1) {
            if (move(point.position(), true, false)) {
                setFocus(Qt::OtherFocusReason);
                touchId_ = point.id();
                touchPressButton_ = touchButton;
                touchStart_ = point.position();
                touchDragging_ = false;
            }
            continue;
        }
        if (point.id() != touchId_)
            continue;
        if (point.state() == QEventPoint::Released || type == QEvent::TouchEnd) {
            if (move(point.position(), true, true)) {
                if (!touchDragging_)
                    button(touchPressButton_, true);
                button(touchPressButton_, false);
            } else {
                releaseRemote();
            }
            touchId_ = -1;
            touchPressButton_ = 0;
            touchDragging_ = false;
        } else if (!touchDragging_) {
            if (QLineF(touchStart_, point.position()).length() >= kTouchDragDistance && move(touchStart_, true, true) &&
                button(touchPressButton_, true)) {
                touchDragging_ = true;
                move(point.position(), true, true);
            }
        } else {
            move(point.position(), false, true);
        }
    }
    if (type == QEvent::TouchEnd && touchId_ != -1)
        releaseRemote();
}

bool ViewerInput::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::FocusOut:
    case QEvent::Resize:
    case QEvent::Hide:
    case QEvent::WindowDeactivate:
    case QEvent::UngrabMouse:
        releaseRemote();
        break;
    case QEvent::TouchCancel:
        releaseRemote();
        event->accept();
        return true;
    default:
        break;
    }
    if (!gateOpen())
        return QLabel::event(event);
    switch (event->type()) {
    case QEvent::ShortcutOverride:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        if (event->type() != QEvent::ShortcutOverride)
            keyboard(static_cast<QKeyEvent*>(event));
        event->accept();
        return true;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
        mouseEvent(static_cast<QMouseEvent*>(event));
        event->accept();
        return true;
    case QEvent::Wheel:
        wheel(static_cast<QWheelEvent*>(event));
        event->accept();
        return true;
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
        touch(static_cast<QTouchEvent*>(event));
        event->accept();
        return true;
    default:
        return QLabel::event(event);
    }
}

} // namespace krv
