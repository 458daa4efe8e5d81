// One line per event on standard error. Callers never pass a key, password, code or signal.
#pragma once

#include <QString>

namespace krv::devcentral {

void logEvent(QString const& text);

} // namespace krv::devcentral
