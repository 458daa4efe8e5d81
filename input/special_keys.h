// The on-screen panel beside the remote picture: modifier latches, shortcuts the local system
// would keep for itself, keys a touch device lacks, and the button a touch presses. Every key
// goes out through the viewer widget, so its input gate and held-key bookkeeping apply.
#pragma once

class QWidget;

namespace krv {

class ViewerInput;

// Builds the panel as a child of `parent` (which owns it); `input` is not owned.
QWidget* createSpecialKeys(ViewerInput* input, QWidget* parent);

} // namespace krv
