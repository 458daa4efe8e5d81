// The enrollment dialog of a new device, the recovery dialog of a device the server has seen
// before, and the one-time display of a recovery code the server issued.
#pragma once

#include <QString>

class QWidget;

namespace krv {

// Shows `code` once in a dialog it can be copied from; the dialog wipes its copy when it closes.
void showRecoveryCode(QWidget* window, QString const& code);

} // namespace krv
