// Until the session pipeline is built: no pipeline objects, and a watcher whose only work is to
// start the client once on its first run.
#include "app/session_pipeline.h"

#include "app/central_window_private.h"

#include <QTimer>

namespace krv {

void installSessionPipeline(CentralWindowPrivate& window) { window.pipeline = std::make_unique<SessionPipeline>(); }

void startDesktopWatcher(CentralWindowPrivate& window)
{
    CentralWindowPrivate* const w = &window;
    QTimer::singleShot(0, w->q, [w] {
        if (!w->quitting && !w->clientStarted) {
            w->clientStarted = true;
            w->client.start();
        }
    });
}

void releaseHostInput(CentralWindowPrivate&) {}

} // namespace krv
