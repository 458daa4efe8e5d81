// The enrollment payload a device sends in "device_begin": its label, hardware profile, optional
// recovery code and the capability flags that decide which features its sessions get.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

namespace krv::devcentral {

// Capabilities a device announced; each later flag counts only after the ones it builds on.
struct DeviceFeatures {
    bool desktopV1 = false;
    bool deltaV1 = false;
    bool deltaV2 = false;
    bool deltaHdV1 = false;
    bool directTcpV1 = false;
    bool inputV1 = false;
    bool videoSendV1 = false;
    bool videoRecvV1 = false;
};

struct DevicePayload {
    QString platform;
    QString label;
    // Hardware kind ("system_uuid", "baseboard", "disk", "ram", "cpu", "nic") to its values.
    QMap<QString, QStringList> hardware;
    QString recoveryCode;
    DeviceFeatures features;
};

// Decodes the compact payload JSON. Refused: not an object, "format" other than 1, a missing or
// over-long label or platform, a hardware value that is not an array of short strings, a flag
// that is not a boolean, a recovery code of the wrong form.
bool parseDevicePayload(QByteArray const& json, DevicePayload& out, QString& reason);

// The payload as stored: the same JSON without the recovery code, which is never kept.
QByteArray storablePayload(QByteArray const& json);

// The part of a hardware profile that names one machine (system UUID, baseboard and disk
// serials); processor models, memory and network addresses are shared or move between machines.
QMap<QString, QStringList> identifyingHardware(QMap<QString, QStringList> const& hardware);

// The recovery code form: 43 characters of Base64url.
bool isRecoveryCode(QStringView text);

} // namespace krv::devcentral
