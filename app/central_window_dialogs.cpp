// The dialogs the home page and the tray open, each handed the window's client and store.
#include "app/central_window_private.h"

#include "app/about_dialog.h"
#include "app/client_style.h"
#include "app/enrollment_dialogs.h"
#include "app/settings_dialog.h"

namespace krv {

void CentralWindowPrivate::openSettings()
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
    runSettingsDialog(q, std::move(context));
}

void CentralWindowPrivate::openAbout() { runAboutDialog(q, settings); }

void CentralWindowPrivate::openEnrollment() { runEnrollmentDialog(q, client); }

void CentralWindowPrivate::openRecovery() { runRecoveryDialog(q, client); }

} // namespace krv
