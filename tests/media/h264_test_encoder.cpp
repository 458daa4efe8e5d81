/*
 * Paints synthetic 4:2:0 pictures and codes them into H.264 units with libx264. Each picture goes
 * through one reused frame: a painter callback fills its planes, the picture count becomes its
 * presentation time, and the encoder is drained of whatever packets are ready. Construction can
 * stop at several points, and until it has run to the end the coding calls return nothing. Once
 * the stream is finished, no further picture is taken. The painters derive their content from the
 * picture number or their own arguments, so a given number and size paint the same picture again.
 */
#include "tests/media/h264_test_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace krv::test {

// Owns the three libavcodec objects. Some or all of them stay null when the constructor returns
// early.
struct H264TestEncoder::Impl {
    QSize size;
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    // Both the number the painter sees and the pts of the next picture, so it counts in painting
    // order, while `sequence` counts in coding order.
    int pictures = 0;
    quint64 sequence = 0;
    bool opened = false;
    bool finished = false;

    // The libav free functions accept a pointer that is already null, so a half-built encoder is
    // released the same way as a complete one.
    ~Impl()
    {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&context);
    }

    // Sends `picture` (null: the end of the stream) and collects the units that are ready.
    std::vector<Coded> code(AVFrame* picture)
    {
        std::vector<Coded> units;
        if (avcodec_send_frame(context, picture) < 0)
            return units;
        // Stops when the encoder wants another picture, when the stream has ended, or on an error;
        // the caller sees no difference between these.
        while (avcodec_receive_packet(context, packet) == 0) {
            // Sequence and timestamp rise in coding order, as the receive order requires;
            // the packet's presentation time is the number of the picture it codes.
            quint64 const number = ++sequence;
            Coded coded;
            // This QByteArray constructor copies the bytes, so the unit outlives the unref at the
            // end of the loop.
            coded.unit.data = QByteArray(reinterpret_cast<char const*>(packet->data), packet->size);
            coded.unit.sequence = number;
            // Starts at 0 for the first unit: sequence 3 gets 2 * 333333 = 666666.
            coded.unit.timestamp = qint64(number - 1) * kFrameTime;
            coded.unit.keyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
            coded.unit.size = size;
            coded.picture = int(packet->pts);
            units.push_back(std::move(coded));
            av_packet_unref(packet);
        }
        return units;
    }
};

H264TestEncoder::H264TestEncoder(QSize size, Profile profile, int keyframeInterval)
    : H264TestEncoder(Settings{size, profile, keyframeInterval})
{}

// Every early return leaves `opened` false, which is what ok(), encode() and finish() test before
// touching the context or the frame.
H264TestEncoder::H264TestEncoder(Settings const& settings) : d(std::make_unique<Impl>())
{
    d->size = settings.size;
    AVCodec const* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr)
        return;
    d->context = avcodec_alloc_context3(codec);
    d->frame = av_frame_alloc();
    d->packet = av_packet_alloc();
    if (d->context == nullptr || d->frame == nullptr || d->packet == nullptr)
        return;
    d->context->width = settings.size.width();
    d->context->height = settings.size.height();
    d->context->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick per picture, so the plain picture count can serve as the pts.
    d->context->time_base = AVRational{1, 30};
    d->context->gop_size = settings.keyframeInterval;
    d->context->max_b_frames = settings.bFrames;
    // With several threads x264 may code frames in parallel, which delays output by itself.
    d->context->thread_count = 1;
    // Baseline comes from the fastest preset; Main needs CABAC, which "veryfast" keeps.
    bool const main = settings.profile == Profile::main;
    // These are options of the libx264 wrapper, not of the generic context, and they must be set
    // before avcodec_open2().
    void* const options = d->context->priv_data;
    av_opt_set(options, "preset", main ? "veryfast" : "ultrafast", 0);
    av_opt_set(options, "profile", main ? "main" : "baseline", 0);
    av_opt_set(options, "qp", std::to_string(settings.qp).c_str(), 0);
    // Keyframes only where the interval puts them, not at every change of scene. With B-frames
    // exactly that many between reference pictures; the low-latency tuning would forbid them.
    if (settings.bFrames == 0) {
        // Makes each picture come out as soon as it is sent, which the encode() overload returning
        // a single unit depends on.
        av_opt_set(options, "tune", "zerolatency", 0);
        av_opt_set(options, "x264-params", "scenecut=0", 0);
    } else {
        av_opt_set(options, "x264-params", "scenecut=0:b-adapt=0:rc-lookahead=0:mbtree=0", 0);
    }
    // This level applies to the whole process, not just to this encoder.
    av_log_set_level(AV_LOG_ERROR);
    if (avcodec_open2(d->context, codec, nullptr) < 0)
        return;
    // av_frame_get_buffer() needs the format and size first. It may pad the rows, so painters must
    // step by pitch and not by width.
    d->frame->format = AV_PIX_FMT_YUV420P;
    d->frame->width = settings.size.width();
    d->frame->height = settings.size.height();
    d->opened = av_frame_get_buffer(d->frame, 0) >= 0;
}

H264TestEncoder::~H264TestEncoder() = default;

bool H264TestEncoder::ok() const
{
    return d->opened;
}

std::vector<H264TestEncoder::Coded> H264TestEncoder::encode(Painter const& paint)
{
    // The encoder may still hold a reference to the previous picture's buffer. Making the frame
    // writable can replace that buffer, so it has to come before the plane pointers are read
    // below.
    if (!d->opened || d->finished || av_frame_make_writable(d->frame) < 0)
        return {};
    Picture picture{{d->frame->data[0], d->frame->data[1], d->frame->data[2]},
                    {d->frame->linesize[0], d->frame->linesize[1], d->frame->linesize[2]},
                    d->size,
                    d->pictures};
    paint(picture);
    d->frame->pts = d->pictures++;
    return d->code(d->frame);
}

std::vector<H264TestEncoder::Coded> H264TestEncoder::finish()
{
    if (!d->opened || d->finished)
        return {};
    d->finished = true;
    // A null frame switches the encoder to draining, after which it accepts no more pictures.
    return d->code(nullptr);
}

H264Frame H264TestEncoder::encode(std::uint8_t left, std::uint8_t right, int split, int detail)
{
    std::vector<Coded> const units = encode(splitPicture(left, right, split, detail));
    // Zero units, as when pictures are held back, or more than one both count as failure and give
    // a default frame.
    return units.size() == 1 ? units.front().unit : H264Frame();
}

// Units are in coding order. The encoder is finished afterwards, so a second call returns nothing.
std::vector<H264TestEncoder::Coded> H264TestEncoder::stream(int pictures, Painter const& paint)
{
    std::vector<Coded> units;
    for (int i = 0; i < pictures; ++i)
        for (Coded& coded : encode(paint))
            units.push_back(std::move(coded));
    for (Coded& coded : finish())
        units.push_back(std::move(coded));
    return units;
}

namespace {

// Does no clipping: the rectangle must lie inside the plane. A width or height of zero writes
// nothing.
void fillPlane(H264TestEncoder::Picture& picture, int plane, int x, int y, int width, int height, std::uint8_t value)
{
    for (int row = y; row < y + height; ++row)
        std::memset(picture.planes[plane] + qsizetype(row) * picture.pitches[plane] + x, value, size_t(width));
}

void greyChroma(H264TestEncoder::Picture& picture)
{
    // 128 is the neutral chroma value, so the picture shows as pure grey.
    for (int plane = 1; plane < 3; ++plane)
        fillPlane(picture, plane, 0, 0, picture.size.width() / 2, picture.size.height() / 2, 128);
}

// A 32 x 32 square of luma 128 that moves 8 pixels to the right per picture along row `y`.
void movingSquare(H264TestEncoder::Picture& picture, int y, int step)
{
    int const side = 32;
    // Starts at the middle and wraps before the square would cross the right edge. At width 128,
    // step 3 gives 88 and step 4 gives 96 % 96 = 0. The width must be greater than 32.
    int const x = (picture.size.width() / 2 + step * 8) % (picture.size.width() - side);
    // The height is cut at the bottom edge, as fillPlane() does not clip.
    fillPlane(picture, 0, x, y, side, std::min(side, picture.size.height() - y), 128);
}

// The squares of a numbered picture: one macroblock each, so that coding keeps them clean.
constexpr int kNumberSquare = 16;
// Twelve bits carry numbers 0 to 4095 and need a picture at least 12 * 16 = 192 pixels wide.
constexpr int kNumberBits = 12;

} // namespace

H264TestEncoder::Painter splitPicture(std::uint8_t left, std::uint8_t right, int split, int detail)
{
    return [=](H264TestEncoder::Picture& picture) {
        int const width = picture.size.width();
        int const height = picture.size.height();
        // A split outside the picture gives a single flat area: below 0 all `right`, beyond the
        // width all `left`.
        int const leftWidth = std::clamp(split, 0, width);
        fillPlane(picture, 0, 0, 0, leftWidth, height, left);
        fillPlane(picture, 0, leftWidth, 0, width - leftWidth, height, right);
        if (detail >= 0)
            movingSquare(picture, height / 2 - 16, detail);
        greyChroma(picture);
    };
}

H264TestEncoder::Painter numberedPicture()
{
    return [](H264TestEncoder::Picture& picture) {
        fillPlane(picture, 0, 0, 0, picture.size.width(), picture.size.height(), 100);
        for (int bit = 0; bit < kNumberBits; ++bit) {
            // The lowest bit is the leftmost square: number 5 paints squares 0 and 2 white and the
            // rest black.
            bool const set = ((picture.number >> bit) & 1) != 0;
            fillPlane(picture, 0, bit * kNumberSquare, 0, kNumberSquare, kNumberSquare, set ? 235 : 16);
        }
        // Starting at row 32 leaves 16 grey rows between the number squares and the motion.
        movingSquare(picture, 2 * kNumberSquare, picture.number);
        greyChroma(picture);
    };
}

int pictureNumberOf(QImage const& image)
{
    if (image.width() < kNumberBits * kNumberSquare || image.height() < kNumberSquare)
        return -1;
    int number = 0;
    for (int bit = 0; bit < kNumberBits; ++bit) {
        // Samples the centre of each square, away from edges blurred by coding: bit 3 is read at x
        // = 56, y = 8.
        int const red = qRed(image.pixel(bit * kNumberSquare + kNumberSquare / 2, kNumberSquare / 2));
        // One doubtful square rejects the whole number. The grey background, at around 100, falls
        // in this band.
        if (red > 40 && red < 215)
            return -1;
        if (red >= 215)
            number |= 1 << bit;
    }
    return number;
}

H264TestEncoder::Painter texturedPicture()
{
    // A texture at twice the picture's scale, made once, and larger than it; each picture shows
    // every second texel of a window that pans by 2.5 pixels to the right and 1.5 down per
    // picture, so that most of the picture is texture moved by fractions of a pixel.
    struct Texture {
        int width = 0, height = 0;
        std::vector<std::uint8_t> luma, u, v;
        std::uint8_t at(std::vector<std::uint8_t> const& plane, int x, int y) const
        {
            return plane[size_t(y) * size_t(width) + size_t(x)];
        }
    };
    // Held by shared pointer because std::function copies its callable: copies of the painter then
    // share one texture.
    auto texture = std::make_shared<Texture>();
    // Spare texels for the pan. The furthest luma column read is 2 * (width - 1) + 511, just
    // inside 2 * width + 512.
    constexpr int kPanRoom = 512; // texels
    return [texture](H264TestEncoder::Picture& picture) {
        int const width = picture.size.width();
        int const height = picture.size.height();
        // True on the first picture and whenever the picture size changes.
        if (texture->width != 2 * width + kPanRoom || texture->height != 2 * height + kPanRoom) {
            texture->width = 2 * width + kPanRoom;
            texture->height = 2 * height + kPanRoom;
            size_t const texels = size_t(texture->width) * size_t(texture->height);
            texture->luma.resize(texels);
            texture->u.resize(texels);
            texture->v.resize(texels);
            // A fixed start value makes the grain identical at each rebuild; the unsigned
            // arithmetic below wraps by design.
            std::uint32_t noise = 12345;
            for (int y = 0; y < texture->height; ++y) {
                for (int x = 0; x < texture->width; ++x) {
                    noise = noise * 1664525u + 1013904223u;
                    double const waves = 40 * std::sin(x * 0.016 + y * 0.009) + 25 * std::sin(x * 0.055 - y * 0.035) +
                                         15 * std::sin((x + 2 * y) * 0.12);
                    // The top four bits give 0 to 15, so the grain runs from -8 to 7.
                    int const grain = int(noise >> 28) - 8;
                    // Hard edges, as text and window borders have.
                    int const edge = ((x / 48 + y / 80) % 3 == 0) ? 30 : 0;
                    size_t const at = size_t(y) * size_t(texture->width) + size_t(x);
                    // The waves span 30 to 190, so with grain and edge the sum stays within 22 to
                    // 227.
                    texture->luma[at] = std::uint8_t(std::clamp(int(110 + waves) + grain + edge, 16, 235));
                    texture->u[at] = std::uint8_t(std::clamp(int(128 + 30 * std::sin(x * 0.007 + y * 0.011)), 16, 240));
                    texture->v[at] = std::uint8_t(std::clamp(int(128 + 30 * std::cos(x * 0.009 - y * 0.006)), 16, 240));
                }
            }
        }
        int const n = picture.number;
        // The pan jumps back when it wraps: picture 102 is at 510, picture 103 at 515 % 512 = 3.
        int const panX = (n * 5) % kPanRoom;
        int const panY = (n * 3) % kPanRoom;
        for (int y = 0; y < height; ++y) {
            std::uint8_t* row = picture.planes[0] + qsizetype(y) * picture.pitches[0];
            for (int x = 0; x < width; ++x)
                row[x] = texture->at(texture->luma, 2 * x + panX, 2 * y + panY);
        }
        for (int y = 0; y < height / 2; ++y) {
            std::uint8_t* u = picture.planes[1] + qsizetype(y) * picture.pitches[1];
            std::uint8_t* v = picture.planes[2] + qsizetype(y) * picture.pitches[2];
            for (int x = 0; x < width / 2; ++x) {
                // A chroma sample covers two luma pixels, hence four texels; using the same pan
                // keeps colour and luma moving together.
                u[x] = texture->at(texture->u, 4 * x + panX, 4 * y + panY);
                v[x] = texture->at(texture->v, 4 * x + panX, 4 * y + panY);
            }
        }
        // A bright disc that crosses the picture against the pan.
        int const radius = height / 6;
        // Moves left 11 pixels per picture from the right edge and reappears there after wrapping.
        int const cx = width - (n * 11) % width;
        int const cy = height / 2 + int(height / 4 * std::sin(n * 0.2));
        // The bounds cut the disc where it overlaps a side of the picture. Its luma is a diagonal
        // ramp from 200 to 231 that shifts with the picture number.
        for (int y = std::max(0, cy - radius); y < std::min(height, cy + radius); ++y)
            for (int x = std::max(0, cx - radius); x < std::min(width, cx + radius); ++x)
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < radius * radius)
                    picture.planes[0][qsizetype(y) * picture.pitches[0] + x] = std::uint8_t(200 + ((x + y + n) & 31));
    };
}

} // namespace krv::test
