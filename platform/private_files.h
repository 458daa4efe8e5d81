// Private files of the current user, for the key store and the data-protection master key, and
// the kernel's random source.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstddef>

namespace krv {

// Private files of the current user: folders are 0700, files 0600, both owned by the effective
// user; a file is written whole under a temporary name and linked into place, so it appears
// complete or not at all and never replaces an existing one.
namespace privatefiles {

// Creates `path` (and missing parents) as 0700; an existing folder must be a real folder of
// this user and is narrowed to 0700. Returns 0 or an errno value.
int ensureFolder(QString const& path);
// Writes `content` to a new file `path`. EEXIST when the name is taken (nothing is changed).
int create(QString const& path, QByteArrayView content);
// Reads a private file of at most `maxSize` bytes. EACCES when it is not a regular 0600-style
// file of this user (group or other bits set, another owner), ENOENT when it is missing.
int read(QString const& path, qsizetype maxSize, QByteArray& content);
// Removes `path`. Returns 0 or an errno value.
int remove(QString const& path);

} // namespace privatefiles

// Fills `out` from the kernel's random source; false only if that source fails.
bool fillRandom(void* out, std::size_t size);

} // namespace krv
