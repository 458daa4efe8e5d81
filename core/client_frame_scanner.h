// Follows what a WebSocket client sends, chunk by chunk: the upgrade request up to its blank line,
// then frame headers and payloads, and finds the first frame that is not masked. Every frame a
// client sends must be masked; Qt's WebSocket server never checks it. It also tells where the
// units end that Qt's WebSocket reads in one go: the request, a control frame, or the frame that
// completes a message.
#pragma once

#include <QByteArrayView>
#include <QtGlobal>

namespace krv {

class ClientFrameScanner {
public:
    // How many leading bytes of `chunk` belong to the request or to masked frames. Fewer than
    // the whole chunk only when an unmasked frame starts: the count stops before that frame's
    // second header byte, and every later call answers 0.
    qsizetype scan(QByteArrayView chunk);
    // Like scan, but stops right after the first unit of Qt's that ends in `chunk` (the request,
    // a control frame or a message's final frame); `ended` tells whether one did.
    qsizetype scanToUnitEnd(QByteArrayView chunk, bool& ended);
    bool unmaskedFrameSeen() const { return state_ == State::Refused; }

private:
    enum class State { Request, FirstByte, SecondByte, Length, MaskKey, Payload, Refused };

    qsizetype advance(QByteArrayView chunk, bool stopAtUnitEnd, bool& ended);

    State state_ = State::Request;
    int requestEndMatched_ = 0; // bytes of "\r\n\r\n" matched so far
    int bytesLeftInField_ = 0;  // of the extended length or the masking key
    quint64 payloadLeft_ = 0;
    // Whether the frame being read ends a unit: a control frame, or a data frame with FIN set.
    bool frameEndsUnit_ = false;
};

} // namespace krv
