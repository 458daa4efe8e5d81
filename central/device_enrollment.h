// Pieces of device-first enrollment that need no connection: the hardware inventory with its
// filter, the enrollment label, the capability flags and the payload the server receives.
#pragma once

#include <QJsonObject>
#include <QString>

namespace krv {

// Runs the inventory command (platform/hardware_inventory.h) and returns its filtered object;
// an empty object when the command does not start within 2000 ms, does not end within
// 10000 ms, crashes, exits non-zero, prints more than 16384 bytes or prints no JSON object.
// Runs on the enrollment worker thread; touches nothing of the client.
QJsonObject collectHardware();

// Keeps, for each inventory key, the string elements of at most 256 characters, at most 64 of
// them; keys that end up empty, and unknown keys, are left out.
QJsonObject filterHardware(QJsonObject const& raw);

// The machine's host name cut to 128 characters; "Korvane" for an empty one.
QString enrollmentLabel(QString const& hostName);

// A recovery code as the server issues it: 43 characters of Base64url.
bool recoveryCodeOk(QString const& code);

// What the server offered in its hello (already read as a chain) and whether this device can
// decode H.264.
struct DeviceOffer {
    bool desktopV1 = false;
    bool deltaV1 = false;
    bool deltaV2 = false;
    bool deltaHdV1 = false;
    bool videoV1 = false;
    bool inputV1 = false;
    bool directTcpV1 = false;
    bool decoderAvailable = false;
};

struct DevicePayload {
    QJsonObject payload;
    bool inputAdvertised = false;
    bool videoSendAdvertised = false;
    bool videoRecvAdvertised = false;
};

// The "device_begin" payload without its recovery code (see devicePayloadJson). Capabilities
// form a chain: nothing after "delta_v2" is announced without it.
DevicePayload buildDevicePayload(QString const& label, QJsonObject const& hardware, DeviceOffer const& offer);

// The compact JSON of `built`, with "recovery_code" when `recoveryCode` is a valid code. The
// code goes only into the returned buffer (sized once, so no grown-out copy is left behind),
// which the caller wipes; a QJsonObject would keep a copy nobody can wipe.
QByteArray devicePayloadJson(DevicePayload const& built, QString const& recoveryCode);

// `object` (compact JSON of an object) with the member `name` whose value is `text`, a string
// that needs no escaping, written into one buffer of the final size for the caller to wipe.
QByteArray withStringMember(QByteArray const& object, QLatin1String name, QByteArray const& text);

} // namespace krv
