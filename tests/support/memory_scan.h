// Looks for a secret in this process's own memory: every readable and writable mapping (heap,
// stacks, the data of every library) is read through /proc/self/mem and searched. Freed blocks
// that were never zeroed count, which is the point: what the allocator took back still holds
// what was in it until it hands the block out again.
#pragma once

#include <cstddef>

namespace krv::test {

struct MemoryCopies {
    // Places the secret's UTF-16 text stands whole, as a QString holds it.
    int whole = 0;
    // Places its characters stand one per record of 4 to 32 bytes, as a list of small records
    // (an undo history, say) holds them.
    int spread = 0;
};

// The copies of the ASCII text `secret` that begin in the first `starts` bytes of the `size`
// bytes at `data`. Allocates nothing, so a replaced free() may call it.
MemoryCopies copiesInBuffer(unsigned char const* data, std::size_t size, std::size_t starts, char const* secret);

// The copies of the ASCII text `secret` in the writable memory of this process; -1 in both when
// the memory cannot be read. The search needs no copy of the secret in either form outside a
// mapping of the scan's own, which it leaves out: a test that holds the secret as ASCII bytes
// finds only the copies the code under test left.
MemoryCopies copiesInMemory(char const* secret);

} // namespace krv::test
