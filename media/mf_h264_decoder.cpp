/*
 * Runs the platform's H.264 transform synchronously: one unit goes in, and whatever pictures are
 * ready come out. open() starts COM and the media platform, activates the transform and sets the
 * input format before the output format. submit() copies a unit into a media sample, feeds it and
 * drains the transform through pull(), which matches each picture to a pending timestamp and
 * converts it. Helpers throw StepFailure, which open() and submit() turn into the error text, and
 * teardown() releases everything in dependency order.
 */
#include "media/mf_h264_decoder.h"

#include "media/nv12_to_rgb.h"
#include "platform/h264_transform.h"

#include <algorithm>
#include <vector>

namespace krv {
namespace {

constexpr QSize kProbeSize(1280, 720);
constexpr std::uint32_t kFrameRate = 30;
constexpr std::int64_t kSampleDuration = 333333; // one thirtieth of a second in 100 ns units
constexpr std::uint32_t kMaxOutputTypes = 64;
// A unit is fed only while at most this many earlier ones wait for their picture.
constexpr qsizetype kMaxPendingBeforeFeed = 15;
// Pictures come back in presentation order, which B-frames make differ from feed order. An
// encoder reorders only within what the decoder's picture buffer holds, at most 16 pictures in
// H.264, so no more than 16 later-fed pictures come out ahead of one the decoder still holds:
// a unit overtaken by more had its picture dropped, and its timestamp stops being pending.
constexpr int kMaxOvertaken = 16;
// At most 16 units are pending when pull() runs and each returned picture settles one, so 32
// passes leave room for format changes and the closing need-more-input answer.
constexpr int kMaxPullPasses = 32;
constexpr std::uint32_t kMaxOutputAllocation = 16u * 1024u * 1024u;
// There is no Direct3D 11 on this platform: GPU output stops at creating the device.
constexpr Status kNoD3D11Device = status::kDxgiUnsupported;

// A failed step; it never leaves this file's public operations.
struct StepFailure {
    char const* step;
    Status result;
};

// Throws, so it belongs only in code that runs under the try blocks of open() and submit();
// teardown(), which the destructor also runs, ignores statuses instead.
void check(Status result, char const* step)
{
    if (status::failed(result))
        throw StepFailure{step, result};
}

QString describe(StepFailure const& failure)
{
    return QString::fromLatin1(failure.step) + QStringLiteral(" 0x") + statusHex(failure.result);
}

} // namespace

struct MfH264Decoder::Impl {
    // Present while COM and the media platform were started by this decoder.
    struct PlatformGuard {
        MediaPlatform* platform = nullptr;
        ~PlatformGuard()
        {
            if (platform != nullptr) {
                platform->shutdown();
                platform->uninitializeCom();
            }
        }
    };

    std::unique_ptr<PlatformGuard> guard;
    std::shared_ptr<TransformActivate> activate;
    std::shared_ptr<H264Transform> transform;
    QSize size = QSize(-1, -1);
    std::uint32_t inputStream = 0;
    std::uint32_t outputStream = 0;
    // True once beginStreaming has succeeded; submit() requires it, and teardown() sends its
    // closing messages only then.
    bool streaming = false;
    bool gpuOutput = false;
    // Lasts until the next teardown(); a later successful submit() does not clear it.
    QString error;
    // Units fed whose picture has not come back, in feed order.
    struct Pending {
        qint64 timestamp;
        int overtaken; // pictures of later-fed units returned before this one's
    };
    std::vector<Pending> pending;
    // Scratch for copying two-dimensional buffers out, kept across open and close.
    std::vector<std::uint8_t> contiguous;

    MediaPlatform& platform() { return *guard->platform; }
    bool chooseOutputType();
    void pull(QList<DecodedVideo>& out);
    void settlePending(qint64 time);
    QImage picture(MediaSample const& sample);
    void teardown();
};

// Takes the first NV12 type of exactly the opened size that the transform also agrees to set; a
// refused type only moves the search on. Both open() and a format change in pull() rely on it.
bool MfH264Decoder::Impl::chooseOutputType()
{
    for (std::uint32_t index = 0; index < kMaxOutputTypes; ++index) {
        std::unique_ptr<MediaType> type;
        Status const result = transform->outputAvailableType(outputStream, index, type);
        if (result == status::kMfNoMoreTypes)
            break;
        check(result, "available output");
        // The size must match exactly because picture() derives the row pitch and the start of the
        // chroma plane from `size` alone.
        if (type && type->subtype() == MediaGuid::nv12 && type->frameSize() == size &&
            !status::failed(transform->setOutputType(outputStream, *type)))
            return true;
    }
    return false;
}

// Appends every picture that is ready and returns normally only when the transform asks for more
// input. It never clears `out`, so submit() can call it twice for one unit.
void MfH264Decoder::Impl::pull(QList<DecodedVideo>& out)
{
    std::uint32_t const pictureBytes = nv12Bytes(size);
    for (int pass = 0; pass < kMaxPullPasses; ++pass) {
        OutputStreamInfo info;
        check(transform->outputStreamInfo(outputStream, info), "output info");
        std::shared_ptr<MediaSample> sample;
        if ((info.flags & kOutputProvidesSamples) == 0) {
            if (info.size > kMaxOutputAllocation)
                throw StepFailure{"output allocation", status::kFail};
            std::shared_ptr<MediaBuffer> buffer;
            check(platform().createSample(sample), "sample");
            check(platform().createMemoryBuffer(std::max(info.size, pictureBytes), buffer), "buffer");
            check(sample->addBuffer(std::move(buffer)), "add buffer");
        }
        Status const result = transform->processOutput(outputStream, sample);
        if (result == status::kMfTransformNeedMoreInput)
            return;
        // The transform needs a new output type before it delivers more. The retry uses up one
        // pass, so endless changes end in the output limit.
        if (result == status::kMfTransformStreamChange) {
            if (!chooseOutputType())
                throw StepFailure{"no matching NV12 output", status::kFail};
            continue;
        }
        check(result, "decode output");
        if (!sample)
            throw StepFailure{"missing sample", status::kFail};
        std::int64_t time = 0;
        check(sample->sampleTime(time), "output pts");
        settlePending(time);
        QImage image = picture(*sample);
        if (image.isNull())
            throw StepFailure{"NV12 output layout", status::kFail};
        out.append(DecodedVideo{std::move(image), time});
    }
    throw StepFailure{"output limit", status::kFail};
}

// Removes the timestamp of a returned picture, which must be pending; every unit fed before
// it has been overtaken once more.
void MfH264Decoder::Impl::settlePending(qint64 time)
{
    // With units 0, 1, 2, 3 fed and 0 returned, the return of 3 raises the counts of 1 and 2 to
    // one each; returning 1 next raises nothing, as no pending unit was fed before it.
    auto const found =
        std::find_if(pending.begin(), pending.end(), [time](Pending const& unit) { return unit.timestamp == time; });
    if (found == pending.end())
        throw StepFailure{"unexpected pts", status::kFail};
    for (auto earlier = pending.begin(); earlier != found; ++earlier)
        ++earlier->overtaken;
    pending.erase(found);
    // Without this, dropped pictures would gradually fill the pending list until submit() refused
    // every further unit.
    std::erase_if(pending, [](Pending const& unit) { return unit.overtaken > kMaxOvertaken; });
}

QImage MfH264Decoder::Impl::picture(MediaSample const& sample)
{
    std::shared_ptr<MediaBuffer> buffer;
    check(sample.bufferByIndex(0, buffer), "output buffer");
    if (buffer->kind() == MediaBuffer::Kind::dxgi)
        throw StepFailure{"unexpected GPU sample", status::kFail}; // the decoder has no device of its own
    std::uint32_t const expected = nv12Bytes(size);
    // For 1280x720 the luma plane is 921,600 bytes, and the chroma pairs start right after it.
    qsizetype const lumaBytes = qsizetype(size.width()) * size.height();
    if (buffer->kind() == MediaBuffer::Kind::twoDimensional) {
        std::uint32_t length = 0;
        check(buffer->contiguousLength(length), "contiguous length");
        if (length != expected)
            throw StepFailure{"unexpected NV12 layout", status::kFail};
        contiguous.resize(expected);
        check(buffer->contiguousCopyTo(contiguous.data(), expected), "copy NV12");
        return nv12ToRgb32(contiguous.data(), contiguous.data() + lumaBytes, size.width(), size);
    }
    std::uint8_t* data = nullptr;
    std::uint32_t maxLength = 0, currentLength = 0;
    check(buffer->lock(data, maxLength, currentLength), "lock");
    QImage image;
    // A wrong length does not throw here, so the buffer is still unlocked; the null image makes
    // pull() fail instead.
    if (currentLength == expected)
        image = nv12ToRgb32(data, data + lumaBytes, size.width(), size);
    check(buffer->unlock(), "unlock");
    return image;
}

// Works in any state, also twice in a row or after an open() that stopped halfway.
void MfH264Decoder::Impl::teardown()
{
    if (transform && streaming) {
        transform->processMessage(MediaMessage::flush, 0);
        transform->processMessage(MediaMessage::endStreaming, 0);
    }
    if (activate)
        activate->shutdownObject();
    pending.clear();
    transform.reset();
    activate.reset();
    // Comes after the transform and its activation object are released, because the guard's
    // destructor shuts down the media platform and COM they depend on.
    guard.reset();
    size = QSize(-1, -1);
    inputStream = outputStream = 0;
    streaming = gpuOutput = false;
    error.clear();
}

MfH264Decoder::MfH264Decoder() : d(std::make_unique<Impl>()) {}

MfH264Decoder::~MfH264Decoder()
{
    d->teardown();
}

bool MfH264Decoder::open(QSize size, bool gpu)
{
    close();
    try {
        if (!h264::sizeWithinBounds(size))
            throw StepFailure{"size", status::kInvalidArgument};
        d->size = size;

        MediaPlatform& platform = MediaPlatform::instance();
        Status result = platform.initializeCom(ComApartment::multithreaded);
        // The thread already belongs to another kind of apartment. This call took no COM
        // reference, so there is none to give back.
        if (result == status::kRpcChangedMode)
            throw StepFailure{"COM apartment", result};
        check(result, "COM");
        result = platform.startup();
        // No guard exists yet, so COM is undone by hand here; from the guard's creation on,
        // close() undoes both.
        if (status::failed(result)) {
            platform.uninitializeCom();
            throw StepFailure{"MFStartup", result};
        }
        d->guard = std::make_unique<Impl::PlatformGuard>();
        d->guard->platform = &platform;

        std::vector<std::shared_ptr<TransformActivate>> found;
        check(platform.enumerateH264Decoders(found), "enumerate");
        if (found.empty() || !found.front())
            throw StepFailure{"no decoder", status::kNotImplemented};
        d->activate = found.front();
        check(d->activate->activateObject(d->transform), "activate");

        MediaAttributes* attributes = nullptr;
        check(d->transform->attributes(attributes), "attributes");
        check(attributes->setUInt32(MediaAttribute::lowLatency, 1), "attributes");
        if (gpu) {
            std::uint32_t aware = 0;
            if (status::failed(attributes->getUInt32(MediaAttribute::d3d11Aware, aware)) || aware == 0)
                throw StepFailure{"not D3D11 aware", status::kNotImplemented};
            throw StepFailure{"D3D11 device", kNoD3D11Device};
        }

        // Not implemented means that the stream identifiers are simply the stream indexes, so the
        // single input and output are both 0.
        result = d->transform->streamIds(d->inputStream, d->outputStream);
        if (result == status::kNotImplemented)
            d->inputStream = d->outputStream = 0;
        else
            check(result, "stream ids");

        std::unique_ptr<MediaType> input;
        check(platform.createMediaType(input), "input type");
        check(input->setMajorType(MediaGuid::video), "major");
        check(input->setSubtype(MediaGuid::h264), "subtype");
        check(input->setFrameSize(std::uint32_t(size.width()), std::uint32_t(size.height())), "size");
        check(input->setFrameRate(kFrameRate, 1), "fps");
        check(input->setInterlaceMode(kInterlaceProgressive), "interlace");
        // The decoder can list its output types only once it knows the input type, so this
        // precedes chooseOutputType().
        check(d->transform->setInputType(d->inputStream, *input), "set input");

        if (!d->chooseOutputType())
            throw StepFailure{"no matching NV12 output", status::kFail};
        check(d->transform->processMessage(MediaMessage::beginStreaming, 0), "begin");
        // Set before the next check, so that a failed start message still makes teardown() flush
        // and end streaming.
        d->streaming = true;
        check(d->transform->processMessage(MediaMessage::startOfStream, 0), "start");
        return true;
    } catch (StepFailure const& failure) {
        // Closing clears the error text, so the message is stored afterwards.
        close();
        d->error = describe(failure);
        return false;
    }
}

bool MfH264Decoder::submit(H264Frame const& frame, QList<DecodedVideo>& out)
{
    out.clear();
    try {
        if (!d->streaming || frame.size != d->size || !validH264Frame(frame) ||
            qsizetype(d->pending.size()) > kMaxPendingBeforeFeed)
            throw StepFailure{"input bounds", status::kInvalidArgument};
        auto const length = std::uint32_t(frame.data.size());
        std::shared_ptr<MediaSample> sample;
        std::shared_ptr<MediaBuffer> buffer;
        check(d->platform().createSample(sample), "sample");
        check(d->platform().createMemoryBuffer(length, buffer), "buffer");
        std::uint8_t* data = nullptr;
        std::uint32_t maxLength = 0, currentLength = 0;
        check(buffer->lock(data, maxLength, currentLength), "lock");
        std::copy_n(frame.data.constData(), length, data);
        check(buffer->unlock(), "unlock");
        // A new buffer has a current length of 0, which would make the unit look empty to the
        // transform.
        check(buffer->setCurrentLength(length), "length");
        check(sample->addBuffer(buffer), "add");
        check(sample->setSampleTime(frame.timestamp), "time");
        check(sample->setSampleDuration(kSampleDuration), "duration");
        if (frame.keyframe)
            sample->setCleanPoint(true);

        Status result = d->transform->processInput(d->inputStream, *sample);
        // The transform takes no input until its waiting output is fetched: draining makes room,
        // and the same sample is offered once more. A second refusal is a failure.
        if (result == status::kMfNotAccepting) {
            d->pull(out);
            result = d->transform->processInput(d->inputStream, *sample);
        }
        check(result, "decode input");
        // Recorded only once accepted, yet before pull(), which may return this very unit's
        // picture and throws on a timestamp that is not pending.
        d->pending.push_back({frame.timestamp, 0});
        d->pull(out);
        return true;
    } catch (StepFailure const& failure) {
        out.clear();
        d->error = describe(failure);
        return false;
    }
}

void MfH264Decoder::close()
{
    d->teardown();
}

QString MfH264Decoder::error() const
{
    return d->error;
}

bool MfH264Decoder::gpuOutput() const
{
    return d->gpuOutput;
}

bool MfH264Decoder::available()
{
    MfH264Decoder probe;
    return probe.open(kProbeSize, false);
}

} // namespace krv
