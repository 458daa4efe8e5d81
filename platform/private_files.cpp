#include "platform/private_files.h"

#include "core/secure_bytes.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace krv {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr mode_t kForeignBits = 077;
constexpr int kRandomSuffixBytes = 8;

QByteArray nativePath(QString const& path)
{
    return QFile::encodeName(path);
}

// Owns a file descriptor.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

int writeAll(int fd, QByteArrayView content)
{
    qsizetype done = 0;
    while (done < content.size()) {
        ssize_t const n = ::write(fd, content.data() + done, static_cast<std::size_t>(content.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        done += n;
    }
    return 0;
}

int syncFolderOf(QString const& path)
{
    Descriptor folder(
        ::open(nativePath(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        return errno;
    return ::fsync(folder.get()) == 0 ? 0 : errno;
}

} // namespace

namespace privatefiles {

int ensureFolder(QString const& path)
{
    QString const absolute = QFileInfo(path).absoluteFilePath();
    QString const parent = QFileInfo(absolute).path();
    if (parent != absolute && !QFileInfo::exists(parent))
        if (int const error = ensureFolder(parent); error != 0)
            return error;
    QByteArray const native = nativePath(absolute);
    if (::mkdir(native.constData(), kFolderMode) != 0 && errno != EEXIST)
        return errno;
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0)
        return errno;
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return EACCES;
    if ((info.st_mode & 0777) != kFolderMode && ::chmod(native.constData(), kFolderMode) != 0)
        return errno;
    return 0;
}

int create(QString const& path, QByteArrayView content)
{
    unsigned char suffix[kRandomSuffixBytes];
    if (!fillRandom(suffix, sizeof suffix))
        return EIO;
    QString const temporary =
        path + QStringLiteral(".tmp-") +
        QString::fromLatin1(QByteArray(reinterpret_cast<char const*>(suffix), sizeof suffix).toHex());
    QByteArray const nativeTemporary = nativePath(temporary);
    int error = 0;
    {
        Descriptor file(
            ::open(nativeTemporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
        if (!file.valid())
            return errno;
        error = writeAll(file.get(), content);
        if (error == 0 && ::fsync(file.get()) != 0)
            error = errno;
    }
    // link() refuses an existing name, so the final file is never replaced or half written.
    if (error == 0 && ::link(nativeTemporary.constData(), nativePath(path).constData()) != 0)
        error = errno;
    ::unlink(nativeTemporary.constData());
    if (error == 0)
        error = syncFolderOf(path);
    return error;
}

int read(QString const& path, qsizetype maxSize, QByteArray& content)
{
    content.clear();
    Descriptor file(::open(nativePath(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid())
        return errno == ELOOP ? EACCES : errno;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return errno;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & kForeignBits) != 0)
        return EACCES;
    if (info.st_size > maxSize)
        return EFBIG;
    content.resize(static_cast<qsizetype>(info.st_size));
    qsizetype done = 0;
    while (done < content.size()) {
        ssize_t const n = ::read(file.get(), content.data() + done, static_cast<std::size_t>(content.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int const error = n < 0 ? errno : EIO;
            wipeBytes(content);
            return error;
        }
        done += n;
    }
    return 0;
}

int remove(QString const& path)
{
    if (::unlink(nativePath(path).constData()) != 0)
        return errno;
    return syncFolderOf(path);
}

} // namespace privatefiles

bool fillRandom(void* out, std::size_t size)
{
    auto* bytes = static_cast<unsigned char*>(out);
    std::size_t done = 0;
    while (done < size) {
        ssize_t const n = ::getrandom(bytes + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace krv
