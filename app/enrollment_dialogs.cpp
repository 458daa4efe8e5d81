#include "app/enrollment_dialogs.h"

namespace krv {

void showRecoveryCode(QWidget*, QString const&) {}

} // namespace krv
