/*
 * Replaces the process's free() with one that searches each block for a secret before handing it
 * to glibc's own. A FreeWatch fills the global secret and counters and switches the search on; its
 * destructor switches it off and wipes the secret. As that state is global, only one watch may
 * exist at a time.
 */
#include "tests/support/freed_copies.h"

#include "tests/support/memory_scan.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KRV_WATCH_FREE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KRV_WATCH_FREE 0
#endif
#endif
#ifndef KRV_WATCH_FREE
#define KRV_WATCH_FREE 1
#endif

namespace {

constexpr std::size_t kLongestSecret = 63;

// What free() looks for, and what it found. The secret is zeroed when the watch ends, so that a
// scan of memory made after it does not find it.
std::atomic<bool> g_watching{false};
char g_secret[kLongestSecret + 1];
std::size_t g_length = 0;
std::atomic<int> g_utf16Freed{0};
std::atomic<int> g_spreadFreed{0};
std::atomic<int> g_latin1Freed{0};

} // namespace

#if KRV_WATCH_FREE
#include <malloc.h>

extern "C" void __libc_free(void* block);

extern "C" void free(void* block) noexcept
{
    if (block != nullptr && g_watching.load(std::memory_order_relaxed)) {
        // The usable size can exceed what was asked for, so the slack at the block's end is
        // searched too.
        std::size_t const size = malloc_usable_size(block);
        auto const* const bytes = static_cast<unsigned char const*>(block);
        krv::test::MemoryCopies const copies = krv::test::copiesInBuffer(bytes, size, size, g_secret);
        if (copies.whole > 0)
            ++g_utf16Freed;
        if (copies.spread > 0)
            ++g_spreadFreed;
        // One block can raise more than one counter, but each by at most one, however many copies
        // it holds.
        if (memmem(block, size, g_secret, g_length) != nullptr)
            ++g_latin1Freed;
    }
    __libc_free(block);
}
#endif

namespace krv::test {

bool FreeWatch::available()
{
    return KRV_WATCH_FREE != 0;
}

FreeWatch::FreeWatch(char const* secret)
{
    g_length = std::min(std::strlen(secret), kLongestSecret);
    std::memcpy(g_secret, secret, g_length);
    g_secret[g_length] = '\0';
    g_utf16Freed = 0;
    g_spreadFreed = 0;
    g_latin1Freed = 0;
    // Switched on last, once the secret, its length and the zeroed counters are in place.
    g_watching = available();
}

FreeWatch::~FreeWatch()
{
    g_watching = false;
    std::memset(g_secret, 0, sizeof g_secret);
}

FreedCopies FreeWatch::seen() const
{
    return {g_utf16Freed.load(), g_spreadFreed.load(), g_latin1Freed.load()};
}

} // namespace krv::test
