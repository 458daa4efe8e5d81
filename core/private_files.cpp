#include "core/private_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace krv {
namespace {

constexpr QFileDevice::Permissions kPrivateFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kPrivateFolder = kPrivateFile | QFileDevice::ExeOwner;

bool makeFolderPrivate(QString const& path)
{
    QFileInfo const info(path);
    if (!info.exists()) {
        QString const parent = info.absolutePath();
        if (!QDir().mkpath(parent))
            return false;
        return QDir().mkdir(info.absoluteFilePath(), kPrivateFolder);
    }
    return info.isDir() && QFile::setPermissions(path, kPrivateFolder);
}

} // namespace

bool makeFilePrivate(QString const& path)
{
    QFileInfo const info(path);
    if (info.exists())
        return info.isFile() && QFile::setPermissions(path, kPrivateFile);
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::NewOnly, kPrivateFile);
}

bool makeSettingsPrivate(QSettings const& store)
{
    QString const path = store.fileName();
    if (path.isEmpty())
        return false;
    return makeFolderPrivate(QFileInfo(path).absolutePath()) && makeFilePrivate(path);
}

} // namespace krv
