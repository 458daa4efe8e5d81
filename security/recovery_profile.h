// The stored identity profile ("centralIdentityV1") and the staged recovery record
// ("centralRecoveryV1"): turning a staged recovery into the identity the client presents, and
// making it permanent once the server has accepted it.
#pragma once

#include <QJsonObject>
#include <QString>

class QSettings;

namespace krv {

class RecoveryProfile {
public:
    static constexpr char kIdentityKey[] = "centralIdentityV1";
    static constexpr char kRecoveryKey[] = "centralRecoveryV1";

    // The staged record; empty when there is none (or it does not parse as an object).
    static QJsonObject pending(QSettings& settings);
    // On true `profile` is the identity the staged recovery yields ({"endpoint", "id", "key",
    // "state": "active"}); on false `error` says why and `profile` is unchanged.
    static bool candidate(QSettings& settings, QString const& endpoint, QJsonObject& profile, QString& error);
    // Writes `verified` as the identity profile and removes the staged record. `verified` must
    // be the candidate, optionally with "device_first": true added by a device-first
    // registration. False with no text when only the removal failed.
    static bool promote(QSettings& settings, QJsonObject const& verified, QString& error);
};

} // namespace krv
