#include "tests/support/memory_scan.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace krv::test {
namespace {

constexpr std::size_t kChunk = std::size_t(1) << 20;
constexpr std::size_t kUnit = sizeof(char16_t);
constexpr std::size_t kWidestRecord = 32;
// Mappings larger than this are a sanitizer's shadow memory or an allocator's reserve, terabytes
// that were never written: nothing of the program's stands there, and reading them would not end.
constexpr unsigned long kLargestMapping = 1ul << 32;

struct Range {
    unsigned long begin = 0;
    unsigned long end = 0;
};

// The scan's own memory, mapped apart from the allocator: it must not allocate while it scans,
// or it could take over, and overwrite, the very freed blocks it looks for. It holds the text of
// /proc/self/maps, the ranges read from it and the read buffer, and the scan leaves it out.
class ScanArea {
public:
    static constexpr std::size_t kMapsText = std::size_t(1) << 20;
    static constexpr std::size_t kMostRanges = 16384;

    explicit ScanArea(std::size_t readSize) : size_(kMapsText + kMostRanges * sizeof(Range) + readSize)
    {
        void* area = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        data_ = area == MAP_FAILED ? nullptr : static_cast<unsigned char*>(area);
    }
    ~ScanArea()
    {
        if (data_ != nullptr)
            ::munmap(data_, size_);
    }
    ScanArea(ScanArea const&) = delete;
    ScanArea& operator=(ScanArea const&) = delete;

    bool valid() const { return data_ != nullptr; }
    char* mapsText() const { return reinterpret_cast<char*>(data_); }
    Range* ranges() const { return reinterpret_cast<Range*>(data_ + kMapsText); }
    unsigned char* readBuffer() const { return data_ + kMapsText + kMostRanges * sizeof(Range); }
    bool overlaps(Range const& range) const
    {
        auto const begin = reinterpret_cast<unsigned long>(data_);
        return range.begin < begin + size_ && begin < range.end;
    }

private:
    std::size_t size_;
    unsigned char* data_ = nullptr;
};

// Reads the readable and writable mappings of this process into `area`; their number.
std::size_t readWritableRanges(ScanArea& area)
{
    int const maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0)
        return 0;
    std::size_t length = 0;
    while (length + 1 < ScanArea::kMapsText) {
        ssize_t const got = ::read(maps, area.mapsText() + length, ScanArea::kMapsText - 1 - length);
        if (got <= 0)
            break;
        length += std::size_t(got);
    }
    ::close(maps);
    area.mapsText()[length] = '\0';
    std::size_t count = 0;
    for (char* line = area.mapsText(); *line != '\0' && count < ScanArea::kMostRanges;) {
        char* const next = std::strchr(line, '\n');
        if (next != nullptr)
            *next = '\0';
        Range range;
        char perms[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s", &range.begin, &range.end, perms) == 3 && perms[0] == 'r' &&
            perms[1] == 'w' && std::strstr(line, "[vvar]") == nullptr && range.end - range.begin <= kLargestMapping)
            area.ranges()[count++] = range;
        if (next == nullptr)
            break;
        line = next + 1;
    }
    return count;
}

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

MemoryCopies copiesInBuffer(unsigned char const* data, std::size_t size, std::size_t starts, char const* secret)
{
    MemoryCopies copies;
    std::size_t const length = std::strlen(secret);
    if (length == 0)
        return copies;
    // memchr finds the candidates: fast even where this code itself runs instrumented.
    unsigned char const* const last = data + std::min(size, starts);
    for (unsigned char const* found = data; found < last; ++found) {
        found = static_cast<unsigned char const*>(std::memchr(found, secret[0], std::size_t(last - found)));
        if (found == nullptr)
            break;
        std::size_t const i = std::size_t(found - data);
        if (i + 1 >= size || data[i + 1] != 0)
            continue;
        for (std::size_t stride = kUnit; stride <= kWidestRecord; stride += kUnit) {
            if (i + (length - 1) * stride + kUnit > size)
                break;
            if (standsAt(data + i, secret, length, stride))
                ++(stride == kUnit ? copies.whole : copies.spread);
        }
    }
    return copies;
}

MemoryCopies copiesInMemory(char const* secret)
{
    MemoryCopies copies;
    std::size_t const length = std::strlen(secret);
    // The widest match: every character a record apart, and the last one's code unit.
    std::size_t const span = (length - 1) * kWidestRecord + kUnit;
    ScanArea area(kChunk + span);
    int const mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (length == 0 || !area.valid() || mem < 0) {
        if (mem >= 0)
            ::close(mem);
        return {-1, -1};
    }
    std::size_t const ranges = readWritableRanges(area);
    unsigned char* const data = area.readBuffer();
    for (std::size_t r = 0; r < ranges; ++r) {
        Range const range = area.ranges()[r];
        if (area.overlaps(range))
            continue;
        // Each read runs on by the widest match, so that no match is cut at a chunk's end.
        for (unsigned long at = range.begin; at < range.end; at += kChunk) {
            std::size_t const want = std::min<unsigned long>(kChunk + span, range.end - at);
            ssize_t const got = ::pread(mem, data, want, static_cast<off_t>(at));
            if (got <= 0)
                break;
            std::size_t const size = std::size_t(got);
            MemoryCopies const here = copiesInBuffer(data, size, std::min(size, kChunk), secret);
            copies.whole += here.whole;
            copies.spread += here.spread;
            if (size < want)
                break;
        }
    }
    ::close(mem);
    return copies;
}

} // namespace krv::test
