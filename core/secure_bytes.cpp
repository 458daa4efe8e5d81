#include "core/secure_bytes.h"

extern "C" {  // this header of mbedtls lacks its own C linkage block
#include <mbedtls/constant_time.h>
}
#include <mbedtls/platform_util.h>

#include <type_traits>

namespace krv {
namespace {

// Zeroes the whole allocation behind `data`, not only its current size: text that was shortened
// in place (removed, chopped, trimmed) still stands in the capacity beyond the end.
template <typename DataPointer>
void zeroAllocation(DataPointer& data)
{
    using Element = std::remove_pointer_t<decltype(data.data())>;
    Element* const start = data.data() - data.freeSpaceAtBegin();
    zeroize(start, static_cast<std::size_t>(data.constAllocatedCapacity()) * sizeof(Element));
}

} // namespace

void zeroize(void* data, std::size_t size)
{
    if (data != nullptr && size > 0)
        mbedtls_platform_zeroize(data, size);
}

void wipeBytes(QByteArray& bytes)
{
    // isDetached() is false for shared buffers and for raw or literal data we must not write.
    if (bytes.isDetached() && !bytes.isEmpty())
        zeroAllocation(bytes.data_ptr());
    bytes.clear();
}

void wipeString(QString& text)
{
    if (text.isDetached() && !text.isEmpty())
        zeroAllocation(text.data_ptr());
    text.clear();
}

void wipeString(std::string& text)
{
    zeroize(text.data(), text.size());
    text.clear();
}

void zeroCharacters(QString& text)
{
    if (text.isEmpty())
        return;
    if (text.isDetached()) {
        zeroize(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
    } else {
        text.fill(QChar(0));
    }
}

bool equalInConstantTime(QString const& a, QString const& b)
{
    if (a.size() != b.size())
        return false;
    if (a.isEmpty())
        return true;
    return mbedtls_ct_memcmp(a.constData(), b.constData(), std::size_t(a.size()) * sizeof(QChar)) == 0;
}

} // namespace krv
