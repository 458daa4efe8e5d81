#include "media/bgrx_jpeg.h"

#include <csetjmp>
#include <cstdio> // before jpeglib.h, which uses FILE
#include <cstdlib>

#include <jpeglib.h>

namespace krv {
namespace {

// libjpeg's default error handler ends the process; this one returns to the caller instead.
struct ErrorJump {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void jumpOnError(j_common_ptr common)
{
    std::longjmp(reinterpret_cast<ErrorJump*>(common->err)->jump, 1);
}

void quiet(j_common_ptr) {}

// Only plain C data lives in this frame, so leaving it by longjmp skips no destructor.
bool compress(QImage const& image, int quality, unsigned char** output, unsigned long* size)
{
    jpeg_compress_struct compressor{};
    ErrorJump errors{};
    compressor.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jumpOnError;
    errors.manager.output_message = quiet;
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_compress(&compressor);
        return false;
    }
    jpeg_create_compress(&compressor);
    jpeg_mem_dest(&compressor, output, size);
    compressor.image_width = JDIMENSION(image.width());
    compressor.image_height = JDIMENSION(image.height());
    compressor.input_components = 4;
    compressor.in_color_space = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? JCS_EXT_BGRX : JCS_EXT_XRGB;
    jpeg_set_defaults(&compressor);
    jpeg_set_quality(&compressor, quality, TRUE);
    jpeg_start_compress(&compressor, TRUE);
    while (compressor.next_scanline < compressor.image_height) {
        auto* row = const_cast<JSAMPLE*>(image.constScanLine(int(compressor.next_scanline)));
        jpeg_write_scanlines(&compressor, &row, 1);
    }
    jpeg_finish_compress(&compressor);
    jpeg_destroy_compress(&compressor);
    return true;
}

} // namespace

QByteArray bgrxJpeg(QImage const& image, int quality)
{
    if (image.isNull() || quality < 1 || quality > 100)
        return {};
    // A picture already in Format_RGB32 is shared, not copied.
    QImage const rows = image.convertToFormat(QImage::Format_RGB32);
    unsigned char* output = nullptr;
    unsigned long size = 0;
    bool const written = compress(rows, quality, &output, &size);
    QByteArray bytes;
    if (written && output != nullptr)
        bytes = QByteArray(reinterpret_cast<char const*>(output), qsizetype(size));
    std::free(output);
    return bytes;
}

} // namespace krv
