// Who owns a local socket and its folder: lets the activation channel refuse a socket or a
// runtime folder that another user could have put in its place.
#pragma once

#include <QString>

namespace krv {

// True when `path` itself (not a link's target) is a socket file owned by the effective user.
bool socketOwnedByCurrentUser(QString const& path);
// True when `path` itself is a folder owned by the effective user that nobody else may enter.
bool folderPrivateToCurrentUser(QString const& path);
// True when something (a file of any kind, a dangling link included) exists at `path`.
bool pathExists(QString const& path);

} // namespace krv
