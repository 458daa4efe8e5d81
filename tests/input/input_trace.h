// Readable forms of injected inputs and remote events, so that tests compare sequences as text
// and a failure shows what was sent.
#pragma once

#include "input/remote_input.h"
#include "platform/input_injection.h"

#include <QString>
#include <QStringList>
#include <QVector>

namespace krv::test {

QString describe(PlatformInput const& input);
QStringList describe(QVector<PlatformInput> const& inputs);
QString describe(RemoteInput const& event);
QStringList describe(QVector<RemoteInput> const& events);

// Remote events by kind.
RemoteInput moveTo(int x, int y);
RemoteInput buttonEvent(int button, bool pressed);
RemoteInput wheelEvent(int delta, bool horizontal = false);
RemoteInput keyEvent(int virtualKey, bool pressed, bool extended = false);
RemoteInput releaseAllEvent();
RemoteInput textEvent(char32_t codePoint);

} // namespace krv::test
