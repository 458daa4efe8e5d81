// One change of several settings that reaches the store whole or not at all.
#pragma once

#include <QList>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <memory>

namespace krv {

struct SettingChange {
    QString key;
    QVariant value;  // an invalid value removes the key
};

// Applies `changes` to `store` and flushes it; when the store then reports an error, every key
// is put back as it was, so that no unwritten value is read back as if stored. A QSettings
// keeps the error of a failed read or flush for good: a store in error is opened afresh before
// the next change, so that a repaired medium works again. Returns whether the changes were
// stored.
bool commitSettings(std::unique_ptr<QSettings>& store, QList<SettingChange> const& changes);

} // namespace krv
