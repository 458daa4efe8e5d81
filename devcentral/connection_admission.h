// Which new connections the listener lets in. Every connection counts against its address from
// the accept; one that has not finished TLS and the upgrade also counts as unfinished, against a
// small cap per address and a cap for all addresses together. When the latter is reached, a
// newcomer takes the place of the oldest unfinished connection of the address that holds the
// most, provided that leaves that address no fewer than the newcomer's has then: an address that
// holds none always gets in, and the places settle at an even share among the addresses that
// want them instead of changing hands at every attempt.
#pragma once

#include <QHash>
#include <QList>
#include <QString>

namespace krv::devcentral {

class ConnectionAdmission {
public:
    struct Limits {
        int perAddress = 0;
        int unfinishedPerAddress = 0;
        int unfinished = 0;
    };
    enum class Verdict { Admitted, AddressFull, AddressUnfinishedFull, UnfinishedFull };
    struct Decision {
        Verdict verdict = Verdict::UnfinishedFull;
        // The unfinished connection to close for the newcomer; 0 when none. It no longer counts
        // as unfinished, only as open until closed() is called for it.
        quint64 evicted = 0;
    };

    explicit ConnectionAdmission(Limits limits) : limits_(limits) {}

    // Decides on a new connection from `address`, counted under `id` (non-zero, higher than any
    // before) when admitted.
    Decision admit(QString const& address, quint64 id);
    // The connection finished its upgrade.
    void finished(QString const& address, quint64 id);
    // The connection is gone, finished or not.
    void closed(QString const& address, quint64 id);

    int open(QString const& address) const { return addresses_.value(address).open; }
    int unfinished(QString const& address) const { return int(addresses_.value(address).unfinished.size()); }
    int unfinished() const { return unfinished_; }

private:
    struct Address {
        int open = 0;
        QList<quint64> unfinished; // oldest first
    };
    // The address to take a place from for a newcomer from `newcomer`; empty when none may give.
    QString donorFor(QString const& newcomer) const;

    Limits limits_;
    QHash<QString, Address> addresses_;
    int unfinished_ = 0;
};

} // namespace krv::devcentral
