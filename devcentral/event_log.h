// One line per event on standard error. Callers never pass a key, password, code or signal.
#pragma once

#include <QElapsedTimer>
#include <QString>

namespace krv::devcentral {

void logEvent(QString const& text);

// For lines that a peer can cause at will (malformed messages, refusals): at most one line per
// interval; the next line that is written counts the ones held back.
class ThrottledLog {
public:
    explicit ThrottledLog(qint64 intervalMs = 1000) : intervalMs_(intervalMs) {}
    void write(QString const& text);

private:
    qint64 intervalMs_;
    QElapsedTimer last_;
    qint64 held_ = 0;
};

} // namespace krv::devcentral
