// Pinned key fingerprints of trusted remote devices, kept in the settings per profile scope.
// A stored pin is never replaced: a different one needs the old pin removed first.
#pragma once

#include <QByteArray>
#include <QSettings>
#include <QString>

namespace krv {

// A view over the settings bound to one profile scope; built by its caller for each use.
class PeerTrust {
public:
    // Settings group of all pins.
    static constexpr char const* kGroup = "verifiedPeersV1";
    // Size of a pin (SHA-256 of the device key).
    static constexpr qsizetype kPinBytes = 32;

    PeerTrust() = default;
    PeerTrust(QSettings& store, QByteArray profileScope) : settings(&store), scope(std::move(profileScope)) {}

    // The settings key of a peer's pin; empty without a scope or for a peer id that is not nine
    // digits other than "000000000".
    QString path(QString const& peerId) const;
    // The stored 32-byte pin; empty when none is stored or the stored text is malformed.
    QByteArray pin(QString const& peerId) const;
    // Whether `pin` is 32 bytes and equals the stored pin.
    bool matches(QString const& peerId, QByteArray const& pin) const;
    // Stores the pin given as hex text (trimmed, case-folded) unless one is stored already;
    // true when `pin` is the stored pin afterwards.
    bool addVerified(QString const& peerId, QString const& pin);
    // Removes the stored pin when it equals the 32-byte `pin`; true when it is gone.
    bool removeVerified(QString const& peerId, QByteArray const& pin);

    QSettings* settings = nullptr; // not owned
    QByteArray scope;              // empty: no profile, every operation fails
};

} // namespace krv
