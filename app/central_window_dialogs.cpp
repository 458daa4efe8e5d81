// The dialogs the home page and the tray open, each handed the window's client and store.
#include "app/central_window_private.h"

#include "app/about_dialog.h"
#include "app/client_style.h"
#include "app/enrollment_dialogs.h"

namespace krv {

SettingsDialog::Context CentralWindowPrivate::settingsContext()
{
    SettingsDialog::Context context;
    context.client = &client;
    context.settings = &settings;
    context.ordinaryActiveSession = ordinaryActiveSession;
    context.saveLook = [this](bool dark) {
        settings.setValue(QLatin1String(centralwindow::kDarkThemeSetting), dark);
        settings.sync();
        q->setStyleSheet(krvui::sheet(dark));
        refreshHomePage();
    };
    context.identityCheck = &identityCheck;
    return context;
}

void CentralWindowPrivate::openSettings()
{
    runSettingsDialog(q, settingsContext());
}

void CentralWindowPrivate::openAbout() { runAboutDialog(q, settings); }

void CentralWindowPrivate::openEnrollment() { runEnrollmentDialog(q, client); }

void CentralWindowPrivate::openRecovery() { runRecoveryDialog(q, client); }

} // namespace krv
