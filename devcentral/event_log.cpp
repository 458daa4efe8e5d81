#include "devcentral/event_log.h"

#include <QDateTime>

#include <cstdio>

namespace krv::devcentral {

void logEvent(QString const& text)
{
    QByteArray line = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8();
    line += " devcentral: ";
    // Control characters from outside input would split or forge lines.
    for (QChar c : text)
        line += (c.unicode() < 0x20 || c.unicode() == 0x7F) ? QByteArray("?") : QString(c).toUtf8();
    line += '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace krv::devcentral
