// The two diagnostics logs of the central mode in the application's local data folder:
// "session-state.log" (one line per session event) and "console-state.log" (one line per change
// of the local desktop state). Each file restarts once it has grown past its size limit. Both
// are owner-only, as is the folder.
#pragma once

#include "app/session_link.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace krv {

struct ConsoleStateChange {
    QString desktop;
    bool pendingBefore = false;
    bool pendingAfter = false;
    bool secureBefore = false;
    bool secureAfter = false;
    bool inputBefore = false;
    bool inputAfter = false;
};

class DiagnosticsLog {
public:
    static constexpr char kSessionFile[] = "/session-state.log";
    static constexpr char kConsoleFile[] = "/console-state.log";
    // A file holding more than this many bytes is truncated before the next line.
    static constexpr qint64 kSessionLimit = 131072;
    static constexpr qint64 kConsoleLimit = 65536;

    static QByteArray sessionLine(QDateTime const& utc, SessionFeatures const& session, QString const& event);
    static QByteArray consoleLine(QDateTime const& utc, ConsoleStateChange const& change);

    // Append one line at the current UTC time; failures are silent.
    static void logSession(SessionFeatures const& session, QString const& event);
    static void logConsole(ConsoleStateChange const& change);

    // The folder both files lie in; empty when the platform names none.
    static QString folder();
    // Appends `line` to the file `name` of folder(), truncating it first when it holds more
    // than `limit` bytes; false when the folder or file cannot be written. The folder (and its
    // organisation's folder) and the file are made owner-only first.
    static bool append(QString const& name, QByteArray const& line, qint64 limit);
};

} // namespace krv
