// A scripted display system for the capture tests: adapters and outputs as the enumeration finds
// them, and a queue of frames the duplication hands out (picture, pointer, moves and dirty
// rectangles, and the result of every call). It reaches what X11 cannot: moves, protected content,
// rotation, several adapters, every pointer kind, and failures of any call. It counts acquires,
// releases, maps and unmaps. Thread-safe: the capture worker calls it while a test scripts it.
#pragma once

#include "platform/output_duplication.h"

#include <QByteArray>
#include <QImage>
#include <QList>

#include <functional>
#include <mutex>
#include <optional>

namespace krv::test {

class FakeDisplaySystem final : public DisplaySystem {
public:
    struct Output {
        OutputDescription description; // monitor 0: a handle of its own is given
        bool primary = true;
        bool descriptionFails = false;
        bool monitorInfoFails = false;
        Status queryResult = status::kOk;
    };
    struct Adapter {
        QList<Output> outputs;
        Status outputFailure = status::kOk; // returned instead of NOT_FOUND past the last output
        Status deviceResult = status::kOk;
    };

    // One turn of the duplication.
    struct Frame {
        Status acquireResult = status::kOk;
        FrameInfo info; // totalMetadataBufferSize 0: the size of the moves and dirty rectangles
        QImage picture; // the desktop; null: the frame has no desktop resource
        std::uint32_t format = kFormatB8G8R8A8;
        std::uint32_t sampleCount = 1;
        Status textureResult = status::kOk;
        QList<MoveRect> moves;
        QList<ScreenRect> dirty;
        Status moveResult = status::kOk;
        Status dirtyResult = status::kOk;
        // The pointer shape call: the bytes and info it answers, and results in turn (then the
        // real answer: S_OK, or MORE_DATA when the buffer is too small).
        QByteArray shape;
        PointerShapeInfo shapeInfo;
        QList<Status> shapeResults;
    };

    // One adapter with one primary 64 x 48 output.
    FakeDisplaySystem();

    // Every field may be changed between calls, under lock().
    std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }

    Status factoryResult = status::kOk;
    QList<Status> factoryResults; // taken in turn before factoryResult applies
    QList<Adapter> adapters;
    Status duplicateResult = status::kOk;
    Status createTextureResult = status::kOk;
    Status mapResult = status::kOk;
    QList<Status> mapResults; // taken in turn before mapResult applies
    bool mapNull = false;
    std::uint32_t extraPitch = 0; // bytes past each staging row
    bool opaqueCopies = false;    // copies into staging textures make the fourth byte 0xFF
    // Frames in turn; with none left, acquiring times out (after a short real wait) or, with
    // `repeatLast`, that one comes again (with a later present time if it has one).
    QList<Frame> frames;
    std::optional<Frame> repeatLast;
    // Where the duplication was made: the adapter's and output's index.
    int duplicatedAdapter = -1;
    int duplicatedOutput = -1;

    int acquired = 0;
    int released = 0;
    int maps = 0;
    int unmaps = 0;
    int regionCopies = 0;
    int wholeCopies = 0;
    int initCalls = 0;
    int createdTextures = 0;

    Status createFactory(std::unique_ptr<DisplayFactory>& factory) override;

private:
    friend class FakeParts;
    mutable std::mutex mutex_;
};

// Frame helpers: a presented frame of `picture` with these changes (metadata sizes filled in).
FakeDisplaySystem::Frame presentedFrame(QImage const& picture, QList<ScreenRect> dirty = {},
                                        QList<MoveRect> moves = {});

} // namespace krv::test
