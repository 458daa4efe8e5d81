// The viewer's picture of the host's screen and the place where local mouse, keyboard, wheel and
// touch input becomes remote input events. It remembers what it pressed on the host, never sends
// a release for something it did not press, and lets go of everything when focus, size,
// visibility or the pointer grab is lost.
#pragma once

#include "input/remote_input.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QList>
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QTimer>

#include <functional>
#include <map>
#include <set>

class QKeyEvent;
class QMouseEvent;
class QTouchEvent;
class QWheelEvent;

namespace krv {

// A Windows virtual key (0 = no key) and its extended flag.
struct ViewerKey {
    int vk = 0;
    bool extended = false;

    // The key's identity among the held keys.
    int id() const { return vk + (extended ? 256 : 0); }
    friend bool operator==(ViewerKey const&, ViewerKey const&) = default;
};

// The virtual key of a key event: from the native codes when they are Windows codes (allowed),
// otherwise from the Qt key code; `keypad` when the keypad modifier is present.
ViewerKey viewerKey(int qtKey, unsigned nativeVirtualKey, unsigned nativeScanCode, bool nativeAllowed, bool keypad);

// Maps a widget point into the picture rectangle as a normalized point (0..65535 on each axis);
// false for an invalid picture, or a point outside it unless `clamp`.
bool viewerPoint(QRect const& picture, QPointF const& pos, QPoint& out, bool clamp);

class ViewerInput : public QLabel {
    Q_OBJECT

public:
    explicit ViewerInput(QWidget* parent = nullptr);
    ~ViewerInput() override;

    // Hands one event to the session; true when it was accepted.
    std::function<bool(RemoteInput const&)> sender;
    // Whether input may be produced now.
    std::function<bool()> canSend;
    // Called after `sender` refused an event.
    std::function<void()> onSendFailed;
    // The button a touch presses: 1 left, 2 right.
    int touchButton = 1;

    bool inputEnabled() const { return inputEnabled_; }
    void setInputEnabled(bool enabled);

    // Every event leaves through send; a refusal disables input and forgets what is held.
    bool send(RemoteInput const& event);
    bool moveNormalized(QPoint normalized, bool force);
    bool move(QPointF pos, bool force, bool clamp);
    bool button(int button, bool pressed);
    bool keyboard(QKeyEvent* event);
    // Presses 1..5 keys in order and releases them in reverse.
    void chord(QList<ViewerKey> const& keys);
    // Types 1..64 UTF-16 units of printable text, one character event per code point.
    bool typeText(QString const& text);
    // Forgets everything held and, when something was held, tells the host to release it.
    void releaseRemote();

protected:
    bool event(QEvent* event) override;

private:
    bool gateOpen() const;
    bool inputAllowed() const;
    void forgetHeld();
    void mouseEvent(QMouseEvent* event);
    void wheel(QWheelEvent* event);
    void touch(QTouchEvent* event);
    void sendPendingMove();

    bool inputEnabled_ = false;
    std::set<int> heldKeys_;
    // The key each physical key (by its native scan code) sent at its press: its repeats and its
    // release send that key again, whatever modifiers or locks changed it meanwhile.
    std::map<quint32, ViewerKey> physicalKeys_;
    std::set<int> heldButtons_;
    QElapsedTimer moveTimer_;
    // The last move the throttle dropped, sent once the throttle opens.
    QTimer pendingMoveTimer_;
    QPoint pendingMove_;
    bool movePending_ = false;
    int touchId_ = -1;
    int touchPressButton_ = 0;
    QPointF touchStart_;
    bool touchDragging_ = false;
    bool twoFingerScroll_ = false;
    bool scrollPointerPlaced_ = false;
    double scrollLastY_ = 0;
    double scrollAccumulated_ = 0;
};

} // namespace krv
