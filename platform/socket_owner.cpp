/*
 * Answers questions of ownership and existence from one lstat of the path, so a link is judged as
 * itself; an empty path or a failed lstat makes each answer false.
 */
#include "platform/socket_owner.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace krv {
namespace {

bool statOf(QString const& path, struct stat& info)
{
    return !path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

} // namespace

bool socketOwnedByCurrentUser(QString const& path)
{
    struct stat info {};
    return statOf(path, info) && S_ISSOCK(info.st_mode) && info.st_uid == ::geteuid();
}

bool folderPrivateToCurrentUser(QString const& path)
{
    struct stat info {};
    // Mode 0700 passes; 0750 fails, as group bits remain after the mask.
    return statOf(path, info) && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

bool pathExists(QString const& path)
{
    struct stat info {};
    return statOf(path, info);
}

} // namespace krv
