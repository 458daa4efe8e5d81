// Counts events per key in a sliding window, for the limits a peer must not pass (requests per
// device, status queries and enrollments per device and per address).
#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QString>

namespace krv::devcentral {

class RateWindow {
public:
    RateWindow(int maxEvents, qint64 windowMs) : maxEvents_(maxEvents), windowMs_(windowMs) { clock_.start(); }

    // Counts one event for `key` unless `key` already had `maxEvents` within the window; false
    // (nothing counted) when the limit is reached.
    bool admit(QString const& key)
    {
        if (!allows(key))
            return false;
        count(key);
        return true;
    }

    // Whether `key` may have one more event now; counts nothing, so that a refusal by one of
    // several limits uses up none of the others.
    bool allows(QString const& key)
    {
        auto const it = times_.find(key);
        if (it == times_.end())
            return true;
        prune(*it, clock_.elapsed());
        return it->size() < maxEvents_;
    }

    void count(QString const& key)
    {
        qint64 const now = clock_.elapsed();
        QList<qint64>& times = times_[key];
        prune(times, now);
        times.append(now);
        // Keys whose window has emptied are dropped now and then, so that the table stays as
        // small as the set of recent senders.
        if (++sinceSweep_ >= kSweepEvery)
            sweep(now);
    }

private:
    static constexpr int kSweepEvery = 1024;

    void prune(QList<qint64>& times, qint64 now) const
    {
        while (!times.isEmpty() && now - times.first() >= windowMs_)
            times.removeFirst();
    }

    void sweep(qint64 now)
    {
        sinceSweep_ = 0;
        for (auto it = times_.begin(); it != times_.end();) {
            if (it->isEmpty() || now - it->last() >= windowMs_)
                it = times_.erase(it);
            else
                ++it;
        }
    }

    int maxEvents_;
    qint64 windowMs_;
    QElapsedTimer clock_;
    QHash<QString, QList<qint64>> times_;
    int sinceSweep_ = 0;
};

} // namespace krv::devcentral
