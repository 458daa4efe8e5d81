// The window of the local mode: registers with the local relay under a protected device token,
// opens access under a session password and shares the primary screen as JPEG pictures, or asks
// another device for a view and shows its pictures. View only: it sends no input.
#pragma once

#include <QUrl>
#include <QWidget>

#include <memory>

namespace krv {

class Window : public QWidget {
public:
    // Builds the window, applies the stored style and opens the connection to `url`.
    explicit Window(QUrl url);
    ~Window() override;
    Window(Window const&) = delete;
    Window& operator=(Window const&) = delete;

    // Test seam: the pause between connection attempts of windows built afterwards (0 restores
    // the default of 3000 ms); returns the pause it replaces.
    static int setReconnectIntervalForTesting(int ms);

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace krv
