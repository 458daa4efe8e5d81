#include "core/settings_commit.h"

#include "core/private_files.h"

namespace krv {
namespace {

void apply(QSettings& store, SettingChange const& change)
{
    if (change.value.isValid())
        store.setValue(change.key, change.value);
    else
        store.remove(change.key);
}

// A fresh object on the same store, which reads the medium again.
void reopen(std::unique_ptr<QSettings>& store)
{
    QSettings::Format const format = store->format();
    QSettings::Scope const scope = store->scope();
    QString const organization = store->organizationName();
    QString const application = store->applicationName();
    store.reset();
    store = std::make_unique<QSettings>(format, scope, organization, application);
    makeSettingsPrivate(*store);  // the repaired medium may have lost its file
}

} // namespace

bool commitSettings(std::unique_ptr<QSettings>& store, QList<SettingChange> const& changes)
{
    if (store->status() != QSettings::NoError)
        reopen(store);
    QList<SettingChange> previous;
    previous.reserve(changes.size());
    for (SettingChange const& change : changes) {
        previous.append({change.key, store->contains(change.key) ? store->value(change.key) : QVariant()});
        apply(*store, change);
    }
    store->sync();
    if (store->status() == QSettings::NoError)
        return true;
    for (auto it = previous.crbegin(); it != previous.crend(); ++it)
        apply(*store, *it);
    return false;
}

} // namespace krv
