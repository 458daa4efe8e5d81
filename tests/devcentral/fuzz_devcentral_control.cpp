// Fuzzes the stand-in central server's parsers of outside input: the control envelope, the
// enrollment payload and the strict Base64 reader.
#include "devcentral/control_message.h"
#include "devcentral/device_payload.h"

#include <QByteArray>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    QByteArray const input(reinterpret_cast<char const*>(data), static_cast<qsizetype>(size));
    krv::devcentral::ControlMessage message;
    QString reason;
    if (krv::devcentral::parseControlMessage(input, message, reason)) {
        QByteArray decoded;
        krv::devcentral::readBase64(message.body, QStringLiteral("payload"), 8192, decoded);
        qint64 number = 0;
        krv::devcentral::readInteger(message.body, QStringLiteral("rights"), 1, 15, number);
    }
    krv::devcentral::DevicePayload payload;
    krv::devcentral::parseDevicePayload(input, payload, reason);
    return 0;
}
