#include "core/private_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace krv {
namespace {

constexpr QFileDevice::Permissions kPrivateFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kPrivateFolder = kPrivateFile | QFileDevice::ExeOwner;

bool makeFolderPrivate(QString const& path)
{
    QString const absolute = QFileInfo(path).absoluteFilePath();
    // Another process of this user (a second start) may create it meanwhile: then it is
    // narrowed like any folder found.
    if (!QFileInfo::exists(absolute) && QDir().mkpath(QFileInfo(absolute).absolutePath()))
        QDir().mkdir(absolute, kPrivateFolder);
    return QFileInfo(absolute).isDir() && QFile::setPermissions(absolute, kPrivateFolder);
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

bool makeDataFolderPrivate(QString const& folder)
{
    QFileInfo const info(folder);
    QString const parent = info.absolutePath();
    // The parent is narrowed only when it is the organisation's own folder, never a shared one
    // such as the user's data home.
    QString const organisation = QCoreApplication::organizationName();
    if (!organisation.isEmpty() && QFileInfo(parent).fileName() == organisation && !makeFolderPrivate(parent))
        return false;
    return makeFolderPrivate(info.absoluteFilePath());
}

bool makeSettingsPrivate(QSettings const& store)
{
    QString const path = store.fileName();
    if (path.isEmpty())
        return false;
    return makeFolderPrivate(QFileInfo(path).absolutePath()) && makeFilePrivate(path);
}

} // namespace krv
