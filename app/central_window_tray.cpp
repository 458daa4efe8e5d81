// The tray icon with its menu, the availability choice it mirrors, showing the window again and
// the exit path.
#include "app/central_window_private.h"

#include <QActionGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

namespace krv {

void CentralWindowPrivate::buildTray()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    trayIcon = new QSystemTrayIcon(QIcon(QStringLiteral(":/app/Korvane.png")), q);
    trayIcon->setToolTip(QStringLiteral("Korvane — подключение"));

    trayMenu = new QMenu(q);
    QObject::connect(trayMenu->addAction(QStringLiteral("Открыть Korvane")), &QAction::triggered, q,
                     [this] { showMainWindow(); });
    auto* availability = new QActionGroup(trayMenu);
    availability->setExclusive(true);
    trayOnline = trayMenu->addAction(QStringLiteral("Online"));
    trayDnd = trayMenu->addAction(QStringLiteral("Не беспокоить"));
    for (QAction* action : {trayOnline, trayDnd}) {
        action->setCheckable(true);
        availability->addAction(action);
    }
    trayOnline->setChecked(!client.dnd);
    trayDnd->setChecked(client.dnd);
    QObject::connect(trayOnline, &QAction::triggered, q, [this] { availabilityBox->setCurrentIndex(0); });
    QObject::connect(trayDnd, &QAction::triggered, q, [this] { availabilityBox->setCurrentIndex(1); });
    trayEndSession = trayMenu->addAction(QStringLiteral("Завершить сеанс"));
    QObject::connect(trayEndSession, &QAction::triggered, q, [this] { client.dismissSession(); });
    QObject::connect(trayMenu, &QMenu::aboutToShow, q,
                     [this] { trayEndSession->setEnabled(!client.sessionId.isEmpty()); });
    trayEndSession->setEnabled(!client.sessionId.isEmpty());
    trayMenu->addSeparator();
    QObject::connect(trayMenu->addAction(QStringLiteral("Настройки")), &QAction::triggered, q, [this] {
        showMainWindow();
        openSettings();
    });
    QObject::connect(trayMenu->addAction(QStringLiteral("О программе")), &QAction::triggered, q, [this] {
        showMainWindow();
        openAbout();
    });
    trayMenu->addSeparator();
    QObject::connect(trayMenu->addAction(QStringLiteral("Выход")), &QAction::triggered, q,
                     [this] { exitProgram(); });

    QObject::connect(trayIcon, &QSystemTrayIcon::activated, q, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            showMainWindow();
    });
    QObject::connect(trayIcon, &QSystemTrayIcon::messageClicked, q, [this] { showMainWindow(); });
    trayIcon->setContextMenu(trayMenu);
    trayIcon->setVisible(true);
    QGuiApplication::setQuitOnLastWindowClosed(false);
}

void CentralWindowPrivate::showMainWindow()
{
    q->showNormal();
    q->raise();
    q->activateWindow();
}

void CentralWindowPrivate::exitProgram()
{
    quitting = true;
    client.stop();
    if (trayIcon != nullptr)
        trayIcon->hide();
    QCoreApplication::quit();
}

} // namespace krv
