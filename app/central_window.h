// The main window of the central mode: the device's ID and status, requests to other devices,
// incoming requests, unattended access, enrollment and recovery, the tray icon and the session
// pipeline. It owns the one central client of the process.
#pragma once

#include <QWidget>

#include <memory>

namespace krv {

struct CentralWindowPrivate;

class CentralWindow : public QWidget {
public:
    // Builds everything; the client starts on the first turn of the event loop afterwards.
    explicit CentralWindow(QWidget* parent = nullptr);
    ~CentralWindow() override;
    CentralWindow(CentralWindow const&) = delete;
    CentralWindow& operator=(CentralWindow const&) = delete;

protected:
    // With a tray icon the window hides and everything goes on; otherwise the program ends.
    void closeEvent(QCloseEvent* event) override;

private:
    // Lets the window's tests reach the client and the widgets.
    friend struct CentralWindowProbe;

    std::unique_ptr<CentralWindowPrivate> d;
};

} // namespace krv
