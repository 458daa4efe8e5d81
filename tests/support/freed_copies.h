// Watches every free() of this process for blocks that still hold a secret: a block given back
// unzeroed keeps its bytes until the allocator hands it out again, so a scan of memory alone can
// miss a copy that a later allocation overwrote. The watch replaces free() itself, which a
// sanitizer owns: under one, available() is false and nothing is watched.
#pragma once

namespace krv::test {

// What the blocks freed during a watch held.
struct FreedCopies {
    int utf16 = 0;  // blocks holding the secret's UTF-16 text (a QString's form)
    int spread = 0; // blocks holding its characters one per record of 4 to 32 bytes
    int latin1 = 0; // blocks holding its one-byte form (Latin-1, and UTF-8 for ASCII text)
};

class FreeWatch {
public:
    // Whether this build can watch free() at all.
    static bool available();
    // Starts counting the freed blocks that hold the ASCII text `secret` (at most 63 characters);
    // the destructor stops and forgets the secret, so scan memory only after it.
    explicit FreeWatch(char const* secret);
    ~FreeWatch();
    FreeWatch(FreeWatch const&) = delete;
    FreeWatch& operator=(FreeWatch const&) = delete;

    FreedCopies seen() const;
};

} // namespace krv::test
