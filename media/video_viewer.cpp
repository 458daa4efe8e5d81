#include "media/video_viewer.h"

#include "media/mf_h264_decoder.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace krv {

struct VideoViewer::Impl {
    std::mutex mutex;
    std::condition_variable wake;
    std::thread worker;
    bool stopping = false;
    bool resetPending = false;
    bool needKeyframe = true;
    bool failed = false;
    quint64 generation = 0;
    std::deque<H264Frame> queue;
    qint64 queuedBytes = 0;
    Status status;

    // Under the lock.
    void publish(int state, QImage image = {}, bool gpu = false, QString message = {})
    {
        status = Status{state, std::move(image), gpu, std::move(message)};
    }
    // Under the lock: drop what is queued and wait for a keyframe on a closed decoder.
    void restart()
    {
        queue.clear();
        queuedBytes = 0;
        ++generation;
        resetPending = true;
        needKeyframe = true;
    }

    void run();
};

namespace {

// The decode thread's own state: its decoder, the size it is open for, and whether GPU output
// is still worth asking for.
class DecodeSession {
public:
    struct Result {
        bool ok = false;
        QList<DecodedVideo> pictures;
    };

    void close()
    {
        decoder.close();
        openSize = QSize();
    }

    Result decode(H264Frame const& unit, bool reset)
    {
        Result result;
        bool freshlyOpened = false;
        if (!reset && !openSize.isEmpty() && unit.size == openSize) {
            result.ok = decoder.submit(unit, result.pictures);
        } else {
            close();
            if (!unit.keyframe || !reopen(unit.size))
                return result;
            freshlyOpened = true;
            result.ok = decoder.submit(unit, result.pictures);
        }
        if (result.ok)
            return result;
        // A submit that failed with GPU output allowed is tried again in system memory. A
        // keyframe that failed on a decoder opened for earlier units gets one fresh decoder too:
        // without GPU output its failure would end the session.
        bool const retry = gpuAllowed ? unit.keyframe : unit.keyframe && !freshlyOpened;
        if (gpuAllowed || retry)
            close();
        gpuAllowed = false;
        if (retry && reopen(unit.size))
            result.ok = decoder.submit(unit, result.pictures);
        return result;
    }

    MfH264Decoder decoder;
    QSize openSize;
    bool gpuAllowed = true;

private:
    bool reopen(QSize size)
    {
        bool opened = decoder.open(size, gpuAllowed);
        if (!opened && gpuAllowed) {
            gpuAllowed = false;
            opened = decoder.open(size, false);
        }
        if (opened)
            openSize = size;
        return opened;
    }
};

} // namespace

void VideoViewer::Impl::run()
{
    DecodeSession session;
    for (;;) {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stopping || resetPending || !queue.empty(); });
        if (stopping)
            return;
        quint64 const noted = generation;
        bool const reset = resetPending;
        resetPending = false;
        if (queue.empty()) {
            lock.unlock();
            session.close();
            continue;
        }
        H264Frame const unit = std::move(queue.front());
        queue.pop_front();
        queuedBytes -= unit.data.size();
        lock.unlock();

        DecodeSession::Result result = session.decode(unit, reset);

        lock.lock();
        if (stopping || generation != noted)
            continue;
        if (result.ok) {
            if (!result.pictures.isEmpty())
                publish(Status::newImage, std::move(result.pictures.last().image), session.decoder.gpuOutput());
            continue;
        }
        restart();
        bool const fatal = unit.keyframe && !session.gpuAllowed;
        failed = fatal;
        publish(fatal ? Status::fatal : Status::recoverable, {}, false, session.decoder.error());
    }
}

VideoViewer::VideoViewer() : d(std::make_unique<Impl>()) {}

VideoViewer::~VideoViewer()
{
    stop();
}

void VideoViewer::start()
{
    stop();
    std::lock_guard lock(d->mutex);
    d->stopping = false;
    d->resetPending = false;
    d->failed = false;
    d->needKeyframe = true;
    d->publish(Status::running);
    if (!d->worker.joinable())
        d->worker = std::thread([impl = d.get()] { impl->run(); });
}

void VideoViewer::stop()
{
    std::thread worker;
    {
        std::lock_guard lock(d->mutex);
        d->stopping = true;
        d->queue.clear();
        d->queuedBytes = 0;
        ++d->generation;
        d->publish(Status::stopped);
        worker = std::move(d->worker);
    }
    d->wake.notify_all();
    if (worker.joinable())
        worker.join();
}

void VideoViewer::resync()
{
    {
        std::lock_guard lock(d->mutex);
        d->restart();
        if (!d->failed)
            d->publish(Status::running);
    }
    d->wake.notify_all();
}

bool VideoViewer::enqueue(H264Frame frame)
{
    std::unique_lock lock(d->mutex);
    if (d->stopping || d->failed || !d->worker.joinable() || (d->needKeyframe && !frame.keyframe))
        return false;
    qint64 const bytes = frame.data.size();
    bool const queued = qsizetype(d->queue.size()) < kMaxQueuedUnits && d->queuedBytes + bytes <= kMaxQueuedBytes;
    if (queued) {
        d->queue.push_back(std::move(frame));
        d->queuedBytes += bytes;
        d->needKeyframe = false;
    } else {
        d->restart();
        d->publish(Status::recoverable);
    }
    lock.unlock();
    d->wake.notify_all();
    return queued;
}

VideoViewer::Status VideoViewer::take()
{
    std::lock_guard lock(d->mutex);
    Status taken = std::move(d->status);
    int const next = d->stopping || !d->worker.joinable() ? Status::stopped
                     : d->failed                          ? Status::fatal
                                                          : Status::running;
    d->publish(next);
    return taken;
}

} // namespace krv
