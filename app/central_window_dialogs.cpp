// The dialogs the home page and the tray open, each handed the window's client and store.
#include "app/central_window_private.h"

#include "app/about_dialog.h"

namespace krv {

void CentralWindowPrivate::openSettings() {}

void CentralWindowPrivate::openAbout() { runAboutDialog(q, settings); }

void CentralWindowPrivate::openEnrollment() {}

void CentralWindowPrivate::openRecovery() {}

} // namespace krv
