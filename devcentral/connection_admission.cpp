#include "devcentral/connection_admission.h"

namespace krv::devcentral {

ConnectionAdmission::Decision ConnectionAdmission::admit(QString const& address, quint64 id)
{
    Decision decision;
    Address const current = addresses_.value(address);
    if (current.open >= limits_.perAddress) {
        decision.verdict = Verdict::AddressFull;
        return decision;
    }
    if (current.unfinished.size() >= limits_.unfinishedPerAddress) {
        decision.verdict = Verdict::AddressUnfinishedFull;
        return decision;
    }
    if (unfinished_ >= limits_.unfinished) {
        QString const donor = donorFor(address);
        if (donor.isEmpty()) {
            decision.verdict = Verdict::UnfinishedFull;
            return decision;
        }
        decision.evicted = addresses_[donor].unfinished.takeFirst();
        --unfinished_;
    }
    Address& entry = addresses_[address];
    ++entry.open;
    entry.unfinished.append(id);
    ++unfinished_;
    decision.verdict = Verdict::Admitted;
    return decision;
}

QString ConnectionAdmission::donorFor(QString const& newcomer) const
{
    QString donor;
    qsizetype most = 0;
    quint64 oldest = 0;
    for (auto it = addresses_.cbegin(); it != addresses_.cend(); ++it) {
        qsizetype const held = it->unfinished.size();
        if (it.key() == newcomer || held == 0)
            continue;
        if (held > most || (held == most && it->unfinished.first() < oldest)) {
            donor = it.key();
            most = held;
            oldest = it->unfinished.first();
        }
    }
    qsizetype const newcomerHolds = addresses_.value(newcomer).unfinished.size();
    // After the move the donor holds most - 1 and the newcomer's address newcomerHolds + 1.
    bool const fair = newcomerHolds == 0 ? most >= 1 : most - 1 >= newcomerHolds + 1;
    return fair ? donor : QString();
}

void ConnectionAdmission::finished(QString const& address, quint64 id)
{
    auto it = addresses_.find(address);
    if (it != addresses_.end() && it->unfinished.removeOne(id))
        --unfinished_;
}

void ConnectionAdmission::closed(QString const& address, quint64 id)
{
    finished(address, id);
    auto it = addresses_.find(address);
    if (it == addresses_.end())
        return;
    if (--it->open <= 0)
        addresses_.erase(it);
}

} // namespace krv::devcentral
