// Construction of the central window in its fixed order, its destruction and closing.
#include "app/central_window_private.h"

#include "app/client_style.h"
#include "app/windows_agent.h"

#include <QCloseEvent>
#include <QPushButton>

namespace krv {

using namespace centralwindow;

QString centralwindow::version()
{
    return QStringLiteral(KRV_VERSION);
}

CentralWindowPrivate::CentralWindowPrivate(CentralWindow* window)
    : q(window), settings(QLatin1String(kSettingsOrganization), QLatin1String(kSettingsApplication)), client(settings)
{}

CentralWindow::CentralWindow(QWidget* parent) : QWidget(parent), d(std::make_unique<CentralWindowPrivate>(this))
{
    CentralWindowPrivate* const w = d.get();
    w->ordinaryUserDesktop = [] { return krv::ordinaryUserDesktop(); };
    w->ordinaryActiveSession = [] { return krv::ordinaryActiveSession(); };
    w->client.canAutoAccept = [w] { return w->ordinaryUserDesktop(); };

    krvui::loadResources();
    setWindowTitle(QStringLiteral("Korvane — центральная регистрация"));
    resize(860, 500);
    setStyleSheet(krvui::sheet(darkThemeStored(w->settings)));
    w->buildHomePage();
    w->connectHomePage();
    w->buildTray();
    installSessionPipeline(*w);
    w->assignNotifications();
    QObject::connect(w->enrollButton, &QPushButton::clicked, this, [w] { w->openEnrollment(); });
    w->refreshHomePage();
    startDesktopWatcher(*w);
}

CentralWindow::~CentralWindow()
{
    d->client.stop();
    // The pipeline (the viewer window and its callbacks into the client) goes before the client.
    d->pipeline.reset();
    // d waits for a running machine identity exchange, destroys the client, then the settings
    // store; the widgets go with the QWidget base.
}

void CentralWindow::closeEvent(QCloseEvent* event)
{
    if (d->trayIcon != nullptr && !d->quitting) {
        hide();
        event->ignore();
        return;
    }
    // Without a tray a closed window could never come back: the program ends as "Выход" does.
    if (d->quitting)
        d->client.stop();
    else
        d->exitProgram();
    event->accept();
}

} // namespace krv
