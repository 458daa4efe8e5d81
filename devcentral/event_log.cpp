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

void ThrottledLog::write(QString const& text)
{
    if (last_.isValid() && !last_.hasExpired(intervalMs_)) {
        ++held_;
        return;
    }
    last_.start();
    if (held_ == 0) {
        logEvent(text);
        return;
    }
    logEvent(QStringLiteral("%1 (%2 more such lines held back)").arg(text).arg(held_));
    held_ = 0;
}

} // namespace krv::devcentral
