#include "tests/support/freed_copies.h"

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

// What free() looks for, and what it found. The patterns are zeroed when the watch ends, so a
// scan of memory made after it does not find them.
std::atomic<bool> g_watching{false};
char g_latin1[kLongestSecret];
char16_t g_utf16[kLongestSecret];
std::size_t g_length = 0;
std::atomic<int> g_utf16Freed{0};
std::atomic<int> g_latin1Freed{0};

} // namespace

#if KRV_WATCH_FREE
#include <malloc.h>

extern "C" void __libc_free(void* block);

extern "C" void free(void* block) noexcept
{
    if (block != nullptr && g_watching.load(std::memory_order_relaxed)) {
        std::size_t const size = malloc_usable_size(block);
        if (memmem(block, size, g_utf16, g_length * sizeof(char16_t)) != nullptr)
            ++g_utf16Freed;
        if (memmem(block, size, g_latin1, g_length) != nullptr)
            ++g_latin1Freed;
    }
    __libc_free(block);
}
#endif

namespace krv::test {

bool FreeWatch::available() { return KRV_WATCH_FREE != 0; }

FreeWatch::FreeWatch(char const* secret)
{
    g_length = std::min(std::strlen(secret), kLongestSecret);
    for (std::size_t i = 0; i < g_length; ++i) {
        g_latin1[i] = secret[i];
        g_utf16[i] = static_cast<unsigned char>(secret[i]);
    }
    g_utf16Freed = 0;
    g_latin1Freed = 0;
    g_watching = available();
}

FreeWatch::~FreeWatch()
{
    g_watching = false;
    std::memset(g_latin1, 0, sizeof g_latin1);
    std::memset(g_utf16, 0, sizeof g_utf16);
}

FreedCopies FreeWatch::seen() const { return {g_utf16Freed.load(), g_latin1Freed.load()}; }

} // namespace krv::test
