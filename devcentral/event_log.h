// One line per event on standard error. Callers never pass a key, password, code or signal.
#pragma once

#include <QElapsedTimer>
#include <QString>

namespace krv::devcentral {

void logEvent(QString const& text);

// For lines that anyone can cause at will (refusals, failures of the listener): at most one line
// per interval; the next line that is written counts the ones held back.
class ThrottledLog {
public:
    explicit ThrottledLog(qint64 intervalMs = 1000) : intervalMs_(intervalMs) {}
    void write(QString const& text);

private:
    qint64 intervalMs_;
    QElapsedTimer last_;
    qint64 held_ = 0;
};

// For lines that a peer causes at will over as many connections as it opens (malformed
// messages, sockets it closes): at most one line per second from each address, over every
// connection of that address; the next line written for the address counts the ones held back.
void logPeerEvent(QString const& address, QString const& text);

} // namespace krv::devcentral
