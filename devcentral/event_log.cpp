#include "devcentral/event_log.h"

#include <QDateTime>
#include <QHash>

#include <cstdio>
#include <utility>

namespace krv::devcentral {
namespace {

constexpr qint64 kPeerLineIntervalMs = 1000;
// Addresses remembered at once; past them, lines of further addresses share one budget.
constexpr qsizetype kMaxPeerAddresses = 1024;

// When an address last had a line written, and how many of its lines were held back since.
struct PeerLines {
    qint64 writtenAt = 0;
    qint64 held = 0;
};

struct PeerLineTable {
    QElapsedTimer clock;
    QHash<QString, PeerLines> byAddress;
    qint64 prunedAt = 0;
    ThrottledLog others{kPeerLineIntervalMs};

    PeerLineTable() { clock.start(); }

    // Forgets the addresses whose interval is over; what they held back is said now, so that it
    // is told even of an address that has gone quiet.
    void prune(qint64 now)
    {
        prunedAt = now;
        for (auto it = byAddress.begin(); it != byAddress.end();) {
            if (now - it->writtenAt < kPeerLineIntervalMs) {
                ++it;
                continue;
            }
            if (it->held > 0)
                logEvent(QStringLiteral("%1 more lines from %2 held back").arg(it->held).arg(it.key()));
            it = byAddress.erase(it);
        }
    }
};

PeerLineTable& peerLines()
{
    static PeerLineTable table;
    return table;
}

} // namespace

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

void logPeerEvent(QString const& address, QString const& text)
{
    PeerLineTable& table = peerLines();
    qint64 const now = table.clock.elapsed();
    if (now - table.prunedAt >= kPeerLineIntervalMs || table.byAddress.size() >= kMaxPeerAddresses)
        table.prune(now);
    auto it = table.byAddress.find(address);
    if (it == table.byAddress.end()) {
        if (table.byAddress.size() >= kMaxPeerAddresses) {
            table.others.write(text);
            return;
        }
        table.byAddress.insert(address, PeerLines{now, 0});
        logEvent(text);
        return;
    }
    if (now - it->writtenAt < kPeerLineIntervalMs) {
        ++it->held;
        return;
    }
    qint64 const held = std::exchange(it->held, 0);
    it->writtenAt = now;
    logEvent(held == 0 ? text : QStringLiteral("%1 (%2 more lines from %3 held back)").arg(text).arg(held).arg(address));
}

} // namespace krv::devcentral
