// Any bytes given to the H.264 unit checks are either refused with nothing changed or accepted
// as a unit that packs back to the same record, and the receive order only moves forward.
// The first input byte selects the mode: 0 the rest is a "KVV1" record; 1 the next four bytes
// are a width and a height and the rest is a sequence parameter set unit inside a keyframe.
#include "media/video_access_unit.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

namespace {

krv::H264Frame const kUntouched{QByteArray("marker"), 77, 88, true, QSize(4, 4)};

bool same(krv::H264Frame const& a, krv::H264Frame const& b)
{
    return a.data == b.data && a.sequence == b.sequence && a.timestamp == b.timestamp && a.keyframe == b.keyframe &&
           a.size == b.size;
}

void checkRecord(QByteArray const& record)
{
    krv::H264Frame frame = kUntouched;
    if (!krv::unpackH264(record, frame)) {
        if (!same(frame, kUntouched))
            std::abort();
        return;
    }
    if (krv::packH264(frame) != record)
        std::abort();
    // An order that accepted unit 1 at time 0: the unit is accepted only when it moves on.
    krv::H264ReceiveOrder order;
    order.lastSequence = 1;
    order.lastTimestamp = 0;
    order.size = frame.size;
    order.needKeyframe = false;
    krv::H264ReceiveOrder const before = order;
    bool reset = true;
    krv::ReceiveVerdict const verdict = order.accept(frame, &reset);
    if (verdict == krv::ReceiveVerdict::accepted) {
        if (order.lastSequence != frame.sequence || order.lastTimestamp != frame.timestamp || order.needKeyframe ||
            reset != (frame.sequence != 2))
            std::abort();
    } else if (order.lastSequence != before.lastSequence || order.lastTimestamp != before.lastTimestamp ||
               order.size != before.size || reset) {
        std::abort();
    }
}

void checkSps(std::uint8_t const* data, size_t size)
{
    if (size < 4)
        return;
    QSize const picture((data[0] << 8) | data[1], (data[2] << 8) | data[3]);
    QByteArray const sps(reinterpret_cast<char const*>(data + 4), qsizetype(size - 4));
    krv::H264Frame const frame{QByteArray("\x00\x00\x00\x01", 4) + sps + QByteArray("\x00\x00\x00\x01\x68\xCE\x38\x80", 8) +
                                   QByteArray("\x00\x00\x01\x65\x88\x84\x00\x33", 8),
                               1, 0, true, picture};
    bool const valid = krv::validH264Frame(frame);
    if (valid != !krv::packH264(frame).isEmpty())
        std::abort();
    if (valid && !krv::h264::sizeWithinBounds(picture))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1)
        return 0;
    if (data[0] == 0)
        checkRecord(QByteArray(reinterpret_cast<char const*>(data + 1), qsizetype(size - 1)));
    else
        checkSps(data + 1, size - 1);
    return 0;
}
