// The about dialog: the product name and version, in the stored look.
#pragma once

class QDialog;
class QSettings;
class QWidget;

namespace krv {

// The dialog's minimum width for a main window `windowWidth` wide: that width less 40, kept
// within 220..340.
int aboutDialogMinimumWidth(int windowWidth);

// Builds the dialog (not yet shown) with `window` as parent and the look stored in `settings`.
QDialog* buildAboutDialog(QWidget* window, QSettings& settings);

// Runs it modally; the result is ignored.
void runAboutDialog(QWidget* window, QSettings& settings);

} // namespace krv
