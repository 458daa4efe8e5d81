#include "tests/support/memory_scan.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace krv::test {
namespace {

constexpr std::size_t kChunk = std::size_t(1) << 20;
constexpr std::size_t kUnit = sizeof(char16_t);
constexpr std::size_t kWidestRecord = 32;

struct Range {
    unsigned long begin = 0;
    unsigned long end = 0;
};

// The readable and writable mappings of this process.
std::vector<Range> writableRanges()
{
    std::vector<Range> ranges;
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr)
        return ranges;
    char line[512];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        Range range;
        char perms[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s", &range.begin, &range.end, perms) != 3)
            continue;
        if (perms[0] == 'r' && perms[1] == 'w' && std::strstr(line, "[vvar]") == nullptr)
            ranges.push_back(range);
    }
    std::fclose(maps);
    return ranges;
}

// A mapping of the scan's own for the read buffer, left out of the search.
class ScanBuffer {
public:
    explicit ScanBuffer(std::size_t size) : size_(size)
    {
        void* area = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        data_ = area == MAP_FAILED ? nullptr : static_cast<unsigned char*>(area);
    }
    ~ScanBuffer()
    {
        if (data_ != nullptr)
            ::munmap(data_, size_);
    }
    ScanBuffer(ScanBuffer const&) = delete;
    ScanBuffer& operator=(ScanBuffer const&) = delete;

    unsigned char* data() const { return data_; }
    bool overlaps(Range const& range) const
    {
        auto const begin = reinterpret_cast<unsigned long>(data_);
        return range.begin < begin + size_ && begin < range.end;
    }

private:
    std::size_t size_;
    unsigned char* data_ = nullptr;
};

// Whether the secret's characters stand at `at`, one UTF-16 code unit every `stride` bytes.
bool standsAt(unsigned char const* at, char const* secret, std::size_t length, std::size_t stride)
{
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char const* unit = at + i * stride;
        if (unit[0] != static_cast<unsigned char>(secret[i]) || unit[1] != 0)
            return false;
    }
    return true;
}

} // namespace

MemoryCopies copiesInMemory(char const* secret)
{
    MemoryCopies copies;
    std::size_t const length = std::strlen(secret);
    // The widest match: every character a record apart, and the last one's code unit.
    std::size_t const span = (length - 1) * kWidestRecord + kUnit;
    ScanBuffer buffer(kChunk + span);
    int const mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (length == 0 || buffer.data() == nullptr || mem < 0) {
        if (mem >= 0)
            ::close(mem);
        return {-1, -1};
    }
    for (Range const& range : writableRanges()) {
        if (buffer.overlaps(range))
            continue;
        // Each read runs on by the widest match, so that no match is cut at a chunk's end.
        for (unsigned long at = range.begin; at < range.end; at += kChunk) {
            std::size_t const want = std::min<unsigned long>(kChunk + span, range.end - at);
            ssize_t const got = ::pread(mem, buffer.data(), want, static_cast<off_t>(at));
            if (got <= 0)
                break;
            std::size_t const size = std::size_t(got);
            unsigned char const* const data = buffer.data();
            for (std::size_t i = 0; i < std::min(size, kChunk); ++i) {
                if (data[i] != static_cast<unsigned char>(secret[0]) || i + 1 >= size || data[i + 1] != 0)
                    continue;
                for (std::size_t stride = kUnit; stride <= kWidestRecord; stride += kUnit) {
                    if (i + (length - 1) * stride + kUnit > size)
                        break;
                    if (standsAt(data + i, secret, length, stride))
                        ++(stride == kUnit ? copies.whole : copies.spread);
                }
            }
            if (size < want)
                break;
        }
    }
    ::close(mem);
    return copies;
}

} // namespace krv::test
