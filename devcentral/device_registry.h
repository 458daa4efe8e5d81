// The server's store of devices in SQLite (Qt Sql): each device's nine-digit id, public key,
// payload and identifying hardware, and the one-time recovery codes, kept by their hash only.
#pragma once

#include "devcentral/device_payload.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace krv::devcentral {

struct DeviceRecord {
    QString id;
    QByteArray publicKey;
    QString fingerprint;
    QByteArray payload;
    // "active"; legacy devices start "pending" until their first activation.
    QString state;
    bool legacy = false;
};

class DeviceRegistry {
public:
    DeviceRegistry();
    ~DeviceRegistry();
    DeviceRegistry(DeviceRegistry const&) = delete;
    DeviceRegistry& operator=(DeviceRegistry const&) = delete;

    // Opens (and creates) the database file; an empty path gives a private in-memory database.
    bool open(QString const& path, QString& error);

    std::optional<DeviceRecord> byKey(QByteArray const& publicKey) const;
    std::optional<DeviceRecord> byId(QString const& id) const;
    // A device-first device whose stored hardware names the same machine (identifying kinds only).
    std::optional<DeviceRecord> byHardware(QMap<QString, QStringList> const& hardware) const;

    // Stores a new device under a fresh random id (never "000000000", never one in use).
    bool add(DeviceRecord& record, QMap<QString, QStringList> const& hardware, QString& error);
    // Refreshes a known device's payload and hardware.
    bool update(QString const& id, QByteArray const& payload, QMap<QString, QStringList> const& hardware,
                QString& error);
    // Moves an id to a new key (recovery) together with the new payload and hardware.
    bool rebind(QString const& id, QByteArray const& publicKey, QString const& fingerprint, QByteArray const& payload,
                QMap<QString, QStringList> const& hardware, QString& error);
    bool setState(QString const& id, QString const& state, QString& error);

    // Mints a recovery code for a known id; only its hash is stored. Empty on failure.
    QString mintRecoveryCode(QString const& id, QString& error);
    // Consumes a valid, unexpired code once and names its device; empty when refused.
    QString consumeRecoveryCode(QString const& code);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace krv::devcentral
