// The state of the central window that its lambdas share, and the routines of its files:
// construction and the home page, the client notifications, the tray and the lifecycle.
#pragma once

#include "app/central_window.h"
#include "app/machine_identity_check.h"
#include "app/session_pipeline.h"
#include "app/settings_dialog.h"
#include "central/central_client.h"
#include "core/settings_names.h"

#include <QByteArray>
#include <QSettings>
#include <QString>

#include <functional>
#include <memory>

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSystemTrayIcon;
class QTimer;

namespace krv {

namespace centralwindow {

// Settings store of the window, the client and the dialogs (organisation kSettingsOrganization).
inline constexpr char kSettingsApplication[] = "KorvaneCentral";
inline constexpr char kDarkThemeSetting[] = "darkTheme";

// Whether `settings` holds the dark look (the light one when nothing is stored).
inline bool darkThemeStored(QSettings const& settings)
{
    return settings.value(QLatin1String(kDarkThemeSetting), false).toBool();
}

inline constexpr int kStatusPollMs = 6000;
inline constexpr int kStatusDebounceMs = 450;
inline constexpr int kCopyFeedbackMs = 1800;
inline constexpr int kBalloonMs = 5000;
inline constexpr int kTargetIdLength = 9;
inline constexpr int kRemotePasswordLength = 256;

// The program's version, from the build.
QString version();

// Texts of the target status label that the home page and the notifications both write.
inline QString enterTargetText()
{
    return QStringLiteral("Введите ID удалённого компьютера");
}
inline QString statusUnconfirmedText()
{
    return QStringLiteral("Статус не подтверждён");
}

} // namespace centralwindow

struct CentralWindowPrivate {
    explicit CentralWindowPrivate(CentralWindow* window);

    CentralWindow* q;
    QSettings settings;
    CentralClient client;
    QSystemTrayIcon* trayIcon = nullptr;
    bool quitting = false;

    // Desktop questions of the agent's session helpers: the ordinary state of the desktop the
    // unattended auto-accept looks at, and of the active console session.
    std::function<bool()> ordinaryUserDesktop;
    std::function<bool()> ordinaryActiveSession;

    // The profile scope for which the typed target's remembered password was last loaded.
    QByteArray loadedScope;

    // Home page.
    QLabel* titleLabel = nullptr;
    QLabel* stateLabel = nullptr;
    QLabel* ownIdLabel = nullptr;
    QPushButton* copyIdButton = nullptr;
    QPushButton* enrollButton = nullptr;
    QPushButton* restoreButton = nullptr;
    QLabel* accessNote = nullptr;
    QPushButton* revokeButton = nullptr;
    QLineEdit* targetIdField = nullptr;
    QLabel* targetStatusLabel = nullptr;
    QLineEdit* remotePasswordField = nullptr;
    QCheckBox* rememberBox = nullptr;
    QLabel* rememberNote = nullptr;
    QPushButton* connectButton = nullptr;
    QLabel* detailLabel = nullptr;
    QPushButton* endButton = nullptr;
    QPushButton* acceptButton = nullptr;
    QComboBox* availabilityBox = nullptr;
    QPushButton* settingsButton = nullptr;
    QPushButton* aboutButton = nullptr;
    QTimer* statusPollTimer = nullptr;
    QTimer* statusDebounceTimer = nullptr;

    // Tray (only with a system tray at construction).
    QMenu* trayMenu = nullptr;
    QAction* trayOnline = nullptr;
    QAction* trayDnd = nullptr;
    QAction* trayEndSession = nullptr;

    // The machine identity exchange of the settings dialog; a running one is waited for when
    // the window goes.
    MachineIdentityCheck identityCheck;

    // The session pipeline; destroyed after the client stopped and before the client.
    std::unique_ptr<SessionPipeline> pipeline;

    // Construction and home page.
    void buildHomePage();
    void connectHomePage();
    void refreshHomePage();
    void loadRememberedPassword(QString const& target);
    void targetStatusReaction();
    void queryTargetStatus();
    bool targetComplete() const;
    void connectAction();
    void endAction();
    void acceptAction();
    void revokeAction();
    void rememberToggled(bool checked);
    void copyIdAction();
    void availabilityChanged(int index);
    // Shows the client's do-not-disturb state on the availability box and the tray, without
    // handing it to the client again.
    void showAvailability(bool dnd);
    void checkTrayAvailability(bool dnd);

    // Dialogs.
    // What the settings dialog is handed: this window's client, store and identity check, and
    // saving the look into the store and onto the window.
    SettingsDialog::Context settingsContext();
    void openSettings();
    void openAbout();
    void openEnrollment();
    void openRecovery();

    // Client notifications.
    void assignNotifications();
    void onState(QString const& title, QString const& text, bool online);
    void onNotice(QString const& text);
    void onDeviceStatus(QString const& target, QString const& status);
    void onPasswordSaved(QString const& peer, bool saved);
    void onRecoveryCode(QString code);

    // Tray and lifecycle.
    void buildTray();
    void showMainWindow();
    void exitProgram();
};

} // namespace krv
