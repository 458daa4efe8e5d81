#include "core/client_frame_scanner.h"

#include <algorithm>

namespace krv {
namespace {

constexpr char kRequestEnd[] = "\r\n\r\n";
constexpr int kRequestEndSize = 4;
constexpr quint8 kFinBit = 0x80;
constexpr quint8 kControlBit = 0x08; // opcodes 0x8 to 0xF are control frames
constexpr quint8 kMaskBit = 0x80;
constexpr quint8 kLengthBits = 0x7F;
constexpr quint8 kLength16 = 126; // a 16-bit length follows
constexpr quint8 kLength64 = 127; // a 64-bit length follows
constexpr int kMaskKeyBytes = 4;

} // namespace

qsizetype ClientFrameScanner::scan(QByteArrayView chunk)
{
    bool ended = false;
    return advance(chunk, false, ended);
}

qsizetype ClientFrameScanner::scanToUnitEnd(QByteArrayView chunk, bool& ended)
{
    ended = false;
    return advance(chunk, true, ended);
}

qsizetype ClientFrameScanner::advance(QByteArrayView chunk, bool stopAtUnitEnd, bool& ended)
{
    qsizetype at = 0;
    qsizetype const end = chunk.size();
    bool unitEnded = false;
    while (at < end && !(stopAtUnitEnd && unitEnded)) {
        switch (state_) {
        case State::Request: {
            char const c = chunk[at++];
            if (c == kRequestEnd[requestEndMatched_])
                ++requestEndMatched_;
            else
                requestEndMatched_ = c == kRequestEnd[0] ? 1 : 0;
            if (requestEndMatched_ == kRequestEndSize) {
                state_ = State::FirstByte;
                unitEnded = true;
            }
            break;
        }
        case State::FirstByte: {
            // Opcode and reserved bits are Qt's to check; FIN and the control bit say whether Qt
            // takes this frame as the end of what it reads in one go.
            auto const first = quint8(chunk[at++]);
            frameEndsUnit_ = (first & kControlBit) != 0 || (first & kFinBit) != 0;
            state_ = State::SecondByte;
            break;
        }
        case State::SecondByte: {
            auto const second = quint8(chunk[at]);
            if ((second & kMaskBit) == 0) {
                state_ = State::Refused;
                ended = false;
                return at;
            }
            ++at;
            quint8 const length = second & kLengthBits;
            payloadLeft_ = 0;
            if (length == kLength16 || length == kLength64) {
                bytesLeftInField_ = length == kLength16 ? 2 : 8;
                state_ = State::Length;
            } else {
                payloadLeft_ = length;
                bytesLeftInField_ = kMaskKeyBytes;
                state_ = State::MaskKey;
            }
            break;
        }
        case State::Length:
            payloadLeft_ = (payloadLeft_ << 8) | quint8(chunk[at++]);
            if (--bytesLeftInField_ == 0) {
                bytesLeftInField_ = kMaskKeyBytes;
                state_ = State::MaskKey;
            }
            break;
        case State::MaskKey:
            ++at;
            if (--bytesLeftInField_ == 0 && payloadLeft_ > 0) {
                state_ = State::Payload;
            } else if (bytesLeftInField_ == 0) {
                state_ = State::FirstByte;
                unitEnded = frameEndsUnit_;
            }
            break;
        case State::Payload: {
            auto const taken = qsizetype(std::min<quint64>(payloadLeft_, quint64(end - at)));
            at += taken;
            payloadLeft_ -= quint64(taken);
            if (payloadLeft_ == 0) {
                state_ = State::FirstByte;
                unitEnded = frameEndsUnit_;
            }
            break;
        }
        case State::Refused:
            ended = false;
            return 0;
        }
    }
    ended = stopAtUnitEnd && unitEnded;
    return at;
}

} // namespace krv
