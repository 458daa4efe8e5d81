// The desktop program's start-up: chooses between the agent and the local mode from the command
// line, checks the local mode's profile and relay URL, and runs the chosen one.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

class QApplication;

namespace krv {

// What one argument list (the program path first) asks for.
struct StartChoice {
    enum class Mode { Agent, Local, Refused };
    Mode mode = Mode::Refused;
    // Refused because the URL is not a loopback ws:// URL: the user is told so.
    bool urlRefused = false;
    // The argument taken as the relay URL (every argument that is no option of the program).
    QString urlArgument;
    // The settings application name of the profile ("Korvane-" and the profile), once checked.
    QString applicationName;
    QUrl url;
};

StartChoice chooseStart(QStringList const& arguments);

// A ws:// URL whose host is 127.0.0.1 or localhost; any port, path and query.
bool isLocalRelayUrl(QUrl const& url);

// Everything after creating the application object: the look, the icon, then the agent or the
// local-mode window for `arguments` (the program path first). Returns the process exit code.
int runClient(QApplication& app, QStringList const& arguments);

} // namespace krv
