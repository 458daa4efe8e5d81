// Files only their owner may read: settings hold pins, sealed secrets and the peer history, the
// data folder the agent's lock and the diagnostics logs (session times, roles, routes, the
// agent's process id), and the stand-in server's database its devices. New ones are created
// private (0700 folders, 0600 files), existing ones are narrowed to that when the program opens
// them.
#pragma once

#include <QSettings>
#include <QString>

namespace krv {

// Creates `path` as an empty owner-only file, or narrows an existing one to owner-only. A
// QSettings or SQLite store written later keeps these modes. Returns false when that fails.
bool makeFilePrivate(QString const& path);

// The same for the file of `store` and its folder (the organisation's folder, which holds only
// this program's stores). Call before the first write of the store.
bool makeSettingsPrivate(QSettings const& store);

// Creates the application's data folder `folder` owner-only, with its missing parents, or
// narrows it; and its parent folder too when that is the organisation's (named as the
// application's organisation), which holds only this program's folders. Returns false when
// either is not a folder or cannot be made private.
bool makeDataFolderPrivate(QString const& folder);

} // namespace krv
