// Shared by the central window's tests: access to the window's state, a window whose client is
// registered on a scripted central server, and answering the modal dialogs it runs.
#pragma once

#include "app/central_window.h"
#include "app/central_window_private.h"
#include "tests/central/central_harness.h"
#include "tests/central/scripted_central.h"
#include "tests/fakes/fake_seat_session.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace krv {

struct CentralWindowProbe {
    static CentralWindowPrivate& of(CentralWindow& window) { return *window.d; }
};

} // namespace krv

namespace krv::test {

inline constexpr int kWindowWaitMs = 20000;

// Forgets everything an earlier window of this process stored.
inline void clearWindowSettings()
{
    QSettings(QLatin1String(kSettingsOrganization), QLatin1String(centralwindow::kSettingsApplication)).clear();
}

// The window's desktop watcher blocks sessions unless the seat shows the ordinary desktop, which
// the Linux seat does only while an X display answers; without one (offscreen) the window's
// tests get a scripted ordinary seat.
inline void useOrdinarySeat()
{
    static FakeSeatSession seat;
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        SeatSession::setInstanceForTesting(&seat);
}

// A central window on a fresh store whose client registers with a scripted server.
struct RegisteredWindow {
    ScriptedCentral server{sharedCertificates()};
    std::unique_ptr<CentralWindow> window;

    CentralWindowPrivate& d() { return CentralWindowProbe::of(*window); }
    CentralClient& client() { return d().client; }

    // Builds the window and waits until its client may request sessions.
    bool open()
    {
        if (!build())
            return false;
        return QTest::qWaitFor([this] { return client().sessionAvailable(); }, kWindowWaitMs);
    }

    // Builds the window on a server of the older kind, which wants a login, a password and an
    // invitation, and waits until the client asks for them.
    bool openForEnrollment()
    {
        server.script.hello = {{"media", false}, {"enrollment", true}};
        server.script.registered.remove(QStringLiteral("device_first"));
        if (!build())
            return false;
        return QTest::qWaitFor([this] { return client().phase == QLatin1String("needs-enrollment"); },
                               kWindowWaitMs);
    }

private:
    bool build()
    {
        if (!server.listen())
            return false;
        qputenv(CentralClient::kCentralUrlVariable, server.controlUrl().toUtf8());
        clearWindowSettings();
        useOrdinarySeat();
        window = std::make_unique<CentralWindow>();
        return true;
    }
};

// Runs `answer` on the next modal widget that opens (a dialog or message box run by exec()).
// The returned poll ends itself after answering; delete it to stop waiting earlier.
inline QTimer* answerNextModal(std::function<void(QWidget*)> answer)
{
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, answer = std::move(answer)] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr)
            return;
        timer->stop();
        timer->deleteLater();
        answer(modal);
    });
    timer->start();
    return timer;
}

// Closes the next message box and hands back its title and text.
inline void readNextMessage(QString* title, QString* text)
{
    answerNextModal([title, text](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box == nullptr) {
            *title = QStringLiteral("(not a message box)");
            modal->close();
            return;
        }
        *title = box->windowTitle();
        *text = box->text();
        box->accept();
    });
}

} // namespace krv::test
