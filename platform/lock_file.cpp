#include "platform/lock_file.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QThread>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace krv {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kForeignBits = 077;
// How often a lock held elsewhere is tried again while the wait lasts.
constexpr int kRetryMs = 10;

// What an open of the lock file came to.
enum class Opened { File, NotALock, Failed };

bool sameFile(struct stat const& a, struct stat const& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The holder's process id, program and host, one a line, as lock files of this kind name them.
QByteArray holderLines()
{
    return QByteArray::number(QCoreApplication::applicationPid()) + '\n' +
           QFile::encodeName(QFileInfo(QCoreApplication::applicationFilePath()).fileName()) + '\n' +
           QSysInfo::machineHostName().toUtf8() + '\n';
}

bool writeAll(int fd, QByteArray const& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        ssize_t const n = ::write(fd, bytes.constData() + done, static_cast<std::size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Opens the lock file at `native` without following a link, creating it owner-only. A link, or
// anything that is not a regular file of this user, is no lock: it is reported as such.
Opened openLockFile(QByteArray const& native, int& fd)
{
    fd = ::open(native.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode);
    if (fd < 0)
        return errno == ELOOP ? Opened::NotALock : Opened::Failed;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd);
        fd = -1;
        return Opened::NotALock;
    }
    return Opened::File;
}

// Whether `fd`, now locked, is still the file at `native`: its holder may have removed it, and
// another process made it anew, between the open and the lock.
bool stillAtPath(QByteArray const& native, int fd)
{
    struct stat opened {};
    struct stat atPath {};
    return ::fstat(fd, &opened) == 0 && ::lstat(native.constData(), &atPath) == 0 && sameFile(opened, atPath);
}

// Makes the locked file at `fd` this process's: owner-only, naming this process.
bool takeOver(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return false;
    if ((info.st_mode & kForeignBits) != 0 && ::fchmod(fd, kFileMode) != 0)
        return false;
    if (::ftruncate(fd, 0) != 0 || !writeAll(fd, holderLines()))
        return false;
    ::fdatasync(fd);
    return true;
}

} // namespace

LockFile::LockFile(QString path) : path_(std::move(path)) {}

LockFile::~LockFile()
{
    if (descriptor_ < 0)
        return;
    // Removed while still held: a process that opened it meanwhile finds, once it holds the
    // lock, that the path no longer names it, and starts again.
    QByteArray const native = QFile::encodeName(path_);
    if (stillAtPath(native, descriptor_))
        ::unlink(native.constData());
    ::close(descriptor_);
}

bool LockFile::tryLock(int waitMs)
{
    if (descriptor_ >= 0)
        return true;
    QByteArray const native = QFile::encodeName(path_);
    QDeadlineTimer const deadline(waitMs);
    for (;;) {
        int fd = -1;
        Opened const opened = openLockFile(native, fd);
        if (opened == Opened::Failed)
            return false;
        if (opened == Opened::NotALock) {
            // No agent holds a link, a pipe or another user's file: it goes, and the next round
            // makes the lock file.
            if (::unlink(native.constData()) != 0 && errno != ENOENT)
                return false;
        } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            if (deadline.hasExpired())
                return false;
            QThread::msleep(kRetryMs);
        } else if (!stillAtPath(native, fd)) {
            ::close(fd); // made anew meanwhile: the next round opens the new one
        } else {
            if (takeOver(fd)) {
                descriptor_ = fd;
                return true;
            }
            ::close(fd);
            return false;
        }
        if (deadline.hasExpired())
            return false;
    }
}

} // namespace krv
