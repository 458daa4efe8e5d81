#include "devcentral/device_registry.h"

#include "core/identifiers.h"
#include "core/private_files.h"
#include "devcentral/device_proof.h"
#include "devcentral/limits.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

namespace krv::devcentral {
namespace {

constexpr int kIdAttempts = 64;
constexpr quint32 kIdRange = 1000000000U;

char const* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS devices (id TEXT PRIMARY KEY, public_key BLOB NOT NULL UNIQUE, "
    "fingerprint TEXT NOT NULL UNIQUE, payload BLOB NOT NULL, state TEXT NOT NULL, legacy INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS hardware (device_id TEXT NOT NULL, kind TEXT NOT NULL, value TEXT NOT NULL, "
    "PRIMARY KEY (kind, value, device_id))",
    "CREATE TABLE IF NOT EXISTS recovery_codes (code_hash TEXT PRIMARY KEY, device_id TEXT NOT NULL, "
    "expires INTEGER NOT NULL)",
};

QString randomDeviceId()
{
    quint32 const value = QRandomGenerator::system()->bounded(kIdRange);
    return QStringLiteral("%1").arg(value, 9, 10, QLatin1Char('0'));
}

// 32 random bytes as unpadded Base64url: 43 characters.
QString randomRecoveryCode()
{
    QByteArray bytes(kRecoveryCodeBytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace

struct DeviceRegistry::State {
    QString connection;
    QSqlDatabase database() const { return QSqlDatabase::database(connection, false); }

    bool exec(QSqlQuery& query, QString& error) const
    {
        if (query.exec())
            return true;
        error = query.lastError().text();
        return false;
    }

    std::optional<DeviceRecord> one(QString const& where, QVariant const& value) const
    {
        QSqlQuery query(database());
        query.prepare(QStringLiteral("SELECT id, public_key, fingerprint, payload, state, legacy FROM devices WHERE ")
                      + where + QStringLiteral(" = ?"));
        query.addBindValue(value);
        if (!query.exec() || !query.next())
            return std::nullopt;
        DeviceRecord record;
        record.id = query.value(0).toString();
        record.publicKey = query.value(1).toByteArray();
        record.fingerprint = query.value(2).toString();
        record.payload = query.value(3).toByteArray();
        record.state = query.value(4).toString();
        record.legacy = query.value(5).toInt() != 0;
        return record;
    }

    bool writeHardware(QString const& id, QMap<QString, QStringList> const& hardware, QString& error) const
    {
        QSqlQuery remove(database());
        remove.prepare(QStringLiteral("DELETE FROM hardware WHERE device_id = ?"));
        remove.addBindValue(id);
        if (!exec(remove, error))
            return false;
        for (auto it = hardware.cbegin(); it != hardware.cend(); ++it) {
            for (QString const& value : it.value()) {
                QSqlQuery insert(database());
                insert.prepare(QStringLiteral("INSERT OR IGNORE INTO hardware (device_id, kind, value) VALUES (?, ?, ?)"));
                insert.addBindValue(id);
                insert.addBindValue(it.key());
                insert.addBindValue(value);
                if (!exec(insert, error))
                    return false;
            }
        }
        return true;
    }

    bool transaction(QString& error, auto&& body) const
    {
        QSqlDatabase db = database();
        if (!db.transaction()) {
            error = db.lastError().text();
            return false;
        }
        if (!body()) {
            db.rollback();
            return false;
        }
        if (!db.commit()) {
            error = db.lastError().text();
            db.rollback();
            return false;
        }
        return true;
    }
};

DeviceRegistry::DeviceRegistry() : state_(std::make_unique<State>()) {}

DeviceRegistry::~DeviceRegistry()
{
    if (!state_->connection.isEmpty()) {
        QSqlDatabase::database(state_->connection, false).close();
        QSqlDatabase::removeDatabase(state_->connection);
    }
}

bool DeviceRegistry::open(QString const& path, QString& error)
{
    state_->connection = QStringLiteral("devcentral-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), state_->connection);
    // The file holds every device's key and recovery codes: only its owner reads it.
    if (!path.isEmpty() && !makeFilePrivate(path)) {
        error = QStringLiteral("the database file cannot be made private: %1").arg(path);
        return false;
    }
    db.setDatabaseName(path.isEmpty() ? QStringLiteral(":memory:") : path);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    if (!db.open()) {
        error = db.lastError().text();
        return false;
    }
    for (char const* statement : kSchema) {
        QSqlQuery query(db);
        query.prepare(QString::fromLatin1(statement));
        if (!state_->exec(query, error))
            return false;
    }
    return true;
}

std::optional<DeviceRecord> DeviceRegistry::byKey(QByteArray const& publicKey) const
{
    return state_->one(QStringLiteral("public_key"), publicKey);
}

std::optional<DeviceRecord> DeviceRegistry::byId(QString const& id) const
{
    if (!isDeviceId(id))
        return std::nullopt;
    return state_->one(QStringLiteral("id"), id);
}

std::optional<DeviceRecord> DeviceRegistry::byHardware(QMap<QString, QStringList> const& profile) const
{
    QMap<QString, QStringList> const hardware = identifyingHardware(profile);
    for (auto it = hardware.cbegin(); it != hardware.cend(); ++it) {
        for (QString const& value : it.value()) {
            QSqlQuery query(state_->database());
            query.prepare(QStringLiteral("SELECT device_id FROM hardware WHERE kind = ? AND value = ?"));
            query.addBindValue(it.key());
            query.addBindValue(value);
            if (!query.exec())
                continue;
            while (query.next()) {
                auto record = byId(query.value(0).toString());
                if (record && !record->legacy)
                    return record;
            }
        }
    }
    return std::nullopt;
}

bool DeviceRegistry::add(DeviceRecord& record, QMap<QString, QStringList> const& hardware, QString& error)
{
    QString id;
    for (int attempt = 0; attempt < kIdAttempts && id.isEmpty(); ++attempt) {
        QString const candidate = randomDeviceId();
        if (isDeviceId(candidate) && !byId(candidate))
            id = candidate;
    }
    if (id.isEmpty()) {
        error = QStringLiteral("no free device id");
        return false;
    }
    bool const ok = state_->transaction(error, [&] {
        QSqlQuery query(state_->database());
        query.prepare(QStringLiteral("INSERT INTO devices (id, public_key, fingerprint, payload, state, legacy) "
                                     "VALUES (?, ?, ?, ?, ?, ?)"));
        query.addBindValue(id);
        query.addBindValue(record.publicKey);
        query.addBindValue(record.fingerprint);
        query.addBindValue(record.payload);
        query.addBindValue(record.state);
        query.addBindValue(record.legacy ? 1 : 0);
        return state_->exec(query, error) && state_->writeHardware(id, hardware, error);
    });
    if (ok)
        record.id = id;
    return ok;
}

bool DeviceRegistry::update(QString const& id, QByteArray const& payload, QMap<QString, QStringList> const& hardware,
                            QString& error)
{
    return state_->transaction(error, [&] {
        QSqlQuery query(state_->database());
        query.prepare(QStringLiteral("UPDATE devices SET payload = ? WHERE id = ?"));
        query.addBindValue(payload);
        query.addBindValue(id);
        return state_->exec(query, error) && state_->writeHardware(id, hardware, error);
    });
}

bool DeviceRegistry::rebind(QString const& id, QByteArray const& publicKey, QString const& fingerprint,
                            QByteArray const& payload, QMap<QString, QStringList> const& hardware, QString& error)
{
    return state_->transaction(error, [&] {
        QSqlQuery query(state_->database());
        query.prepare(QStringLiteral("UPDATE devices SET public_key = ?, fingerprint = ?, payload = ?, "
                                     "state = 'active' WHERE id = ?"));
        query.addBindValue(publicKey);
        query.addBindValue(fingerprint);
        query.addBindValue(payload);
        query.addBindValue(id);
        if (!state_->exec(query, error))
            return false;
        if (query.numRowsAffected() != 1) {
            error = QStringLiteral("unknown device");
            return false;
        }
        return state_->writeHardware(id, hardware, error);
    });
}

bool DeviceRegistry::setState(QString const& id, QString const& state, QString& error)
{
    QSqlQuery query(state_->database());
    query.prepare(QStringLiteral("UPDATE devices SET state = ? WHERE id = ?"));
    query.addBindValue(state);
    query.addBindValue(id);
    return state_->exec(query, error);
}

QString DeviceRegistry::mintRecoveryCode(QString const& id, QString& error)
{
    if (!byId(id)) {
        error = QStringLiteral("unknown device id");
        return {};
    }
    QString code = randomRecoveryCode();
    QSqlQuery query(state_->database());
    query.prepare(QStringLiteral("INSERT INTO recovery_codes (code_hash, device_id, expires) VALUES (?, ?, ?)"));
    query.addBindValue(sha256Hex(code.toLatin1()));
    query.addBindValue(id);
    query.addBindValue(QDateTime::currentSecsSinceEpoch() + kRecoveryCodeLifetimeSeconds);
    if (!state_->exec(query, error))
        return {};
    return code;
}

QString DeviceRegistry::consumeRecoveryCode(QString const& code)
{
    if (!isRecoveryCode(code))
        return {};
    QString const hash = sha256Hex(code.toLatin1());
    QString id;
    QString error;
    state_->transaction(error, [&] {
        QSqlQuery select(state_->database());
        select.prepare(QStringLiteral("SELECT device_id, expires FROM recovery_codes WHERE code_hash = ?"));
        select.addBindValue(hash);
        if (!state_->exec(select, error) || !select.next())
            return false;
        QString const device = select.value(0).toString();
        qint64 const expires = select.value(1).toLongLong();
        select.finish();
        QSqlQuery remove(state_->database());
        remove.prepare(QStringLiteral("DELETE FROM recovery_codes WHERE code_hash = ?"));
        remove.addBindValue(hash);
        if (!state_->exec(remove, error) || remove.numRowsAffected() != 1)
            return false;
        if (expires < QDateTime::currentSecsSinceEpoch())
            return true; // expired codes are spent all the same
        id = device;
        return true;
    });
    return id;
}

} // namespace krv::devcentral
