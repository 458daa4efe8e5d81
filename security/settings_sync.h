// The write rule of the settings stores: a change is synced at once and counts only when the
// store reports no error afterwards.
#pragma once

#include <QSettings>

namespace krv {

inline bool syncedWithoutError(QSettings& settings)
{
    settings.sync();
    return settings.status() == QSettings::NoError;
}

} // namespace krv
