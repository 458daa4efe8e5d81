// The single-instance activation channel: a second start in the same session asks the running
// agent, over a local socket of this user, to bring its window forward.
#pragma once

#include <QString>

#include <functional>

class QLocalServer;
class QObject;

namespace krv {

// "Korvane-ui-v1-%1-%2": %1 the first 24 hex digits of SHA-256 over the case-folded home path in
// UTF-8, %2 the session ID in decimal. Both copies of the program build the same name.
QString activationServerName(QString const& homePath, unsigned long sessionId);

// Where the server with `name` listens: the user's runtime folder (never the shared temporary
// folder, where another user could take the name first). Empty unless that folder is the user's
// own and closed to everyone else.
QString activationSocketPath(QString const& name);

// Why no activation socket can live in the user's runtime folder, as a sentence naming the
// folder; empty when the folder is the user's own and closed to everyone else. Without
// XDG_RUNTIME_DIR (or with one that is not fit) the runtime folder is "runtime-" and the user's
// name under the temporary folder, which another local user may have created first.
QString runtimeFolderRefusal();

// Starts the agent's server. `context` (the main window) parents every accepted socket; a
// connection that sends exactly "S" while `activate()` answers true gets "OK". A socket of this
// user already at the path is one a killed agent left (the caller holds the lock) and is
// replaced; anything else there is not, and listening fails. False when the server cannot listen.
bool listenActivation(QLocalServer& server, QString const& name, QObject* context,
                      std::function<bool()> activate);

// The second start's side: blocks for at most about 800 ms; true only when the agent answered
// "OK". A socket that is not this user's own is never spoken to.
bool requestActivation(QString const& name);

} // namespace krv
