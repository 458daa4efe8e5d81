// The viewer's own top-level window: a toolbar (status, full screen, keyboard, special keys, end
// of the session) over the viewer widget, the special-keys panel beside it and the text bar for
// typing text on the remote computer. ViewerWindow builds them once and is the surface the
// viewer's packet handling draws on. GUI thread only.
#pragma once

#include "app/viewer_packets.h"

#include <QMargins>
#include <QRect>
#include <QWidget>

#include <functional>

class QBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace krv {

class ViewerInput;

// Where a window that wants the geometry `wanted` (without its frame) goes so that it and its
// `frame` lie inside `available`: as large as wanted or as the area allows, moved in from the
// edges it would cross, unchanged when it fits.
QRect fitWindowGeometry(QRect const& available, QMargins const& frame, QRect const& wanted);

// Closing it only hides it (after onClose ran); the window lives as long as its owner.
class DesktopViewerWindow : public QWidget {
public:
    explicit DesktopViewerWindow(QWidget* parent = nullptr);
    ~DesktopViewerWindow() override;

    std::function<void()> onClose;

protected:
    void closeEvent(QCloseEvent* event) override;
};

// One line of text typed on the remote computer through the viewer widget.
class RemoteTextBar : public QWidget {
public:
    RemoteTextBar(ViewerInput* input, QWidget* parent);
    ~RemoteTextBar() override;

    // Shows the bar with the focus in its line and, on the next turn of the event loop, the
    // on-screen input method while the line still has the focus.
    void openEditor();
    // Empties and hides the bar and the on-screen input method.
    void dismiss();

    QLineEdit* line() const { return line_; }

private:
    void send();
    void close();

    QLineEdit* line_;
    QPushButton* sendButton_;
    QPushButton* closeButton_;
    ViewerInput* input_;
};

class ViewerWindow final : public ViewerSurface {
public:
    static constexpr int kToolbarMinWidth = 440;
    static constexpr qint64 kToolbarShownAtStart = 2500;
    static constexpr qint64 kToolbarShownAfterHover = 1200;
    static constexpr int kToolbarHoverBand = 4;
    static constexpr int kToolbarInterval = 80;

    struct Hooks {
        std::function<qint64()> now;
        // The home page's detail label.
        std::function<void(QString const& text)> detail;
        // The end button: the session ends.
        std::function<void()> endSession;
    };

    explicit ViewerWindow(Hooks hooks);
    ~ViewerWindow() override;
    ViewerWindow(ViewerWindow const&) = delete;
    ViewerWindow& operator=(ViewerWindow const&) = delete;

    DesktopViewerWindow* window() const { return window_; }
    ViewerInput* input() const { return input_; }
    QWidget* toolbar() const { return toolbar_; }
    QLabel* status() const { return status_; }
    QPushButton* fullScreenButton() const { return fullScreen_; }
    QPushButton* keyboardButton() const { return keyboard_; }
    QPushButton* specialKeysButton() const { return specialKeys_; }
    QPushButton* endButton() const { return end_; }
    QWidget* specialKeysPanel() const { return panel_; }
    RemoteTextBar* textBar() const { return textBar_; }
    qint64 toolbarHideAt() const { return toolbarHideAt_; }

    // The toolbar's placement and automatic hiding; run every 80 ms while the window is shown.
    void placeToolbar();

    // ViewerSurface.
    QSize contentsSize() const override;
    QSize pixmapSize() const override;
    void showPicture(QImage const& picture) override;
    void clearPicture(QString const& text) override;
    bool minimized() const override;
    bool visible() const override;
    void showAgain() override;
    bool inputEnabled() const override;
    void setInputEnabled(bool enabled) override;
    void focusInput() override;
    void offerControl(bool control) override;
    void hideControls() override;
    void setSpecialKeysEnabled(bool enabled) override;
    void setStatus(QString const& text) override;
    void setDetail(QString const& text) override;
    void presentSession(QString const& peerId) override;
    void hideWindow() override;

private:
    void build();
    void toggleFullScreen();
    void openKeyboard();
    void toggleSpecialKeys();

    Hooks hooks_;
    // No parent: deleted by the destructor, after the timer and callbacks that reach it.
    DesktopViewerWindow* window_;
    QBoxLayout* layout_ = nullptr;
    QWidget* toolbar_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* fullScreen_ = nullptr;
    QPushButton* keyboard_ = nullptr;
    QPushButton* specialKeys_ = nullptr;
    QPushButton* end_ = nullptr;
    ViewerInput* input_ = nullptr;
    QWidget* panel_ = nullptr;
    RemoteTextBar* textBar_ = nullptr;
    QTimer* toolbarTimer_ = nullptr;
    qint64 toolbarHideAt_ = 0;
};

} // namespace krv
