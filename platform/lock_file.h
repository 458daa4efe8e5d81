// The lock file of one agent per user profile. The lock is the kernel's (flock) on the open
// file, not the file's content: it goes with the process that holds it however that process
// ends, so a file left by an agent that died, an empty one, one holding other text or a link
// never keeps the next agent out, while an agent that has just created the file holds it from
// the moment it opened it. The file names its holder's process id for people and tools.
#pragma once

#include <QString>

namespace krv {

class LockFile {
public:
    explicit LockFile(QString path);
    // Unlocks: removes the file while still holding it, then closes it.
    ~LockFile();
    LockFile(LockFile const&) = delete;
    LockFile& operator=(LockFile const&) = delete;

    // Takes the lock, trying for at most `waitMs`; false when another process holds it then,
    // or when the file cannot be opened at all. Whatever stands at the path and is no lock a
    // process holds (a link, which is never followed, a pipe, another user's file) is removed
    // and the lock file made anew, owner-only.
    bool tryLock(int waitMs);
    bool locked() const { return descriptor_ >= 0; }

private:
    QString path_;
    int descriptor_ = -1;
};

} // namespace krv
