#include "devcentral/device_payload.h"

#include "core/identifiers.h"
#include "devcentral/limits.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace krv::devcentral {
namespace {

constexpr qsizetype kMaxPlatformLength = 32;

QStringList const& hardwareKinds()
{
    static QStringList const kinds{QStringLiteral("system_uuid"), QStringLiteral("baseboard"), QStringLiteral("disk"),
                                   QStringLiteral("ram"),         QStringLiteral("cpu"),       QStringLiteral("nic")};
    return kinds;
}

QStringList const& identifyingKinds()
{
    static QStringList const kinds{QStringLiteral("system_uuid"), QStringLiteral("baseboard"), QStringLiteral("disk")};
    return kinds;
}

bool readFlag(QJsonObject const& object, char const* key, bool& out, QString& reason)
{
    QJsonValue const value = object.value(QLatin1String(key));
    if (value.isUndefined())
        return true;
    if (!value.isBool()) {
        reason = QStringLiteral("flag %1 is not a boolean").arg(QLatin1String(key));
        return false;
    }
    out = value.toBool();
    return true;
}

bool readHardware(QJsonValue const& value, QMap<QString, QStringList>& out, QString& reason)
{
    if (!value.isObject()) {
        reason = QStringLiteral("hardware is not an object");
        return false;
    }
    QJsonObject const object = value.toObject();
    for (QString const& kind : hardwareKinds()) {
        QJsonValue const entry = object.value(kind);
        if (entry.isUndefined())
            continue;
        if (!entry.isArray() || entry.toArray().size() > kMaxHardwareItems) {
            reason = QStringLiteral("hardware %1 is not a short array").arg(kind);
            return false;
        }
        QStringList values;
        for (QJsonValue const& item : entry.toArray()) {
            if (!item.isString() || item.toString().size() > kMaxHardwareString) {
                reason = QStringLiteral("hardware %1 holds a value that is not a short string").arg(kind);
                return false;
            }
            if (!item.toString().trimmed().isEmpty())
                values.append(item.toString());
        }
        if (!values.isEmpty())
            out.insert(kind, values);
    }
    return true;
}

} // namespace

bool isRecoveryCode(QStringView text)
{
    static ExactPattern const pattern(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
    return pattern.matches(text);
}

bool parseDevicePayload(QByteArray const& json, DevicePayload& out, QString& reason)
{
    out = DevicePayload{};
    reason.clear();
    if (json.isEmpty() || json.size() > kMaxPayloadSize) {
        reason = QStringLiteral("payload size out of range");
        return false;
    }
    QJsonParseError error{};
    QJsonDocument const document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        reason = QStringLiteral("payload is not a JSON object");
        return false;
    }
    QJsonObject const object = document.object();
    QJsonValue const format = object.value(QStringLiteral("format"));
    if (!format.isDouble() || format.toDouble() != 1.0) {
        reason = QStringLiteral("payload format is not 1");
        return false;
    }
    QJsonValue const platform = object.value(QStringLiteral("platform"));
    QJsonValue const label = object.value(QStringLiteral("label"));
    if (!platform.isString() || platform.toString().isEmpty() || platform.toString().size() > kMaxPlatformLength
        || !label.isString() || label.toString().isEmpty() || label.toString().size() > kMaxLabelLength) {
        reason = QStringLiteral("payload platform or label invalid");
        return false;
    }
    DevicePayload payload;
    payload.platform = platform.toString();
    payload.label = label.toString();
    if (!readHardware(object.value(QStringLiteral("hardware")), payload.hardware, reason))
        return false;
    QJsonValue const code = object.value(QStringLiteral("recovery_code"));
    if (!code.isUndefined()) {
        if (!code.isString() || !isRecoveryCode(code.toString())) {
            reason = QStringLiteral("recovery code has the wrong form");
            return false;
        }
        payload.recoveryCode = code.toString();
    }
    DeviceFeatures raw;
    if (!readFlag(object, "desktop_v1", raw.desktopV1, reason) || !readFlag(object, "delta_v1", raw.deltaV1, reason)
        || !readFlag(object, "delta_v2", raw.deltaV2, reason) || !readFlag(object, "delta_hd_v1", raw.deltaHdV1, reason)
        || !readFlag(object, "direct_tcp_v1", raw.directTcpV1, reason)
        || !readFlag(object, "input_v1", raw.inputV1, reason)
        || !readFlag(object, "video_send_v1", raw.videoSendV1, reason)
        || !readFlag(object, "video_recv_v1", raw.videoRecvV1, reason))
        return false;
    // The chain the client builds: nothing after delta_v2 counts without it.
    DeviceFeatures& f = payload.features;
    f.desktopV1 = raw.desktopV1;
    f.deltaV1 = f.desktopV1 && raw.deltaV1;
    f.deltaV2 = f.deltaV1 && raw.deltaV2;
    f.deltaHdV1 = f.deltaV2 && raw.deltaHdV1;
    f.directTcpV1 = f.deltaV2 && raw.directTcpV1;
    f.inputV1 = f.deltaV2 && raw.inputV1;
    f.videoSendV1 = f.deltaV2 && raw.videoSendV1;
    f.videoRecvV1 = f.deltaV2 && raw.videoRecvV1;
    out = payload;
    return true;
}

QByteArray storablePayload(QByteArray const& json)
{
    QJsonObject object = QJsonDocument::fromJson(json).object();
    object.remove(QStringLiteral("recovery_code"));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QMap<QString, QStringList> identifyingHardware(QMap<QString, QStringList> const& hardware)
{
    QMap<QString, QStringList> identifying;
    for (QString const& kind : identifyingKinds()) {
        if (hardware.contains(kind))
            identifying.insert(kind, hardware.value(kind));
    }
    return identifying;
}

} // namespace krv::devcentral
