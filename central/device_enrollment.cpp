#include "central/device_enrollment.h"

#include "central/client_support.h"
#include "core/identifiers.h"
#include "core/secure_bytes.h"
#include "platform/hardware_inventory.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

namespace krv {
namespace {

constexpr int kStartTimeoutMs = 2000;
constexpr int kFinishTimeoutMs = 10000;
constexpr int kKillWaitMs = 1000;
constexpr qsizetype kOutputLimit = 16384;
constexpr qsizetype kElementLimit = 256;
constexpr qsizetype kElementsPerKey = 64;
constexpr qsizetype kLabelLimit = 128;
constexpr char kDefaultLabel[] = "Korvane";
constexpr char kRecoveryCodePattern[] = "^[A-Za-z0-9_-]{43}$";

// Qt 6.4's QProcess keeps one pipe end open for every start whose exec fails, so a missing or
// broken inventory program would use up a descriptor per try. The shell always starts and
// replaces itself with the program; a program that cannot run becomes its exit code 126 or 127.
constexpr char kShell[] = "/bin/sh";
constexpr char kExecScript[] = "exec \"$0\" \"$@\"";

char const* const kHardwareKeys[] = {"system_uuid", "baseboard", "disk", "ram", "cpu", "nic"};

QJsonObject killed(QProcess& process)
{
    process.kill();
    process.waitForFinished(kKillWaitMs);
    return {};
}

} // namespace

QJsonObject collectHardware()
{
    InventoryCommand const command = HardwareInventory::command();
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(QString::fromLatin1(kShell),
                  QStringList{QStringLiteral("-c"), QString::fromLatin1(kExecScript), command.program} + command.arguments,
                  QIODevice::ReadOnly);
    if (!process.waitForStarted(kStartTimeoutMs))
        return killed(process);
    if (!process.waitForFinished(kFinishTimeoutMs))
        return killed(process);
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return {};
    QByteArray const output = process.readAllStandardOutput();
    if (output.size() > kOutputLimit)
        return {};
    QJsonParseError error{};
    QJsonDocument const document = QJsonDocument::fromJson(output, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {};
    return filterHardware(document.object());
}

QJsonObject filterHardware(QJsonObject const& raw)
{
    QJsonObject result;
    for (char const* name : kHardwareKeys) {
        QJsonArray kept;
        for (QJsonValue const& element : raw.value(QLatin1String(name)).toArray()) {
            if (kept.size() == kElementsPerKey)
                break;
            if (element.isString() && element.toString().size() <= kElementLimit)
                kept.append(element);
        }
        if (!kept.isEmpty())
            result.insert(QLatin1String(name), kept);
    }
    return result;
}

QString enrollmentLabel(QString const& hostName)
{
    return hostName.isEmpty() ? QString::fromLatin1(kDefaultLabel) : hostName.left(kLabelLimit);
}

bool recoveryCodeOk(QString const& code)
{
    static ExactPattern const pattern(QString::fromLatin1(kRecoveryCodePattern));
    return pattern.matches(code);
}

DevicePayload buildDevicePayload(QString const& label, QJsonObject const& hardware, DeviceOffer const& offer)
{
    DevicePayload result;
    QJsonObject& payload = result.payload;
    payload.insert(QStringLiteral("format"), 1);
    payload.insert(QStringLiteral("platform"), QStringLiteral("windows"));
    payload.insert(QStringLiteral("label"), label);
    payload.insert(QStringLiteral("hardware"), hardware);
    auto announce = [&payload](char const* name) { payload.insert(QLatin1String(name), true); };
    if (offer.desktopV1)
        announce("desktop_v1");
    if (offer.deltaV1)
        announce("delta_v1");
    bool const deltaV2 = offer.deltaV2 && payload.contains(QLatin1String("delta_v1"));
    if (deltaV2)
        announce("delta_v2");
    if (!deltaV2)
        return result;
    if (offer.directTcpV1)
        announce("direct_tcp_v1");
    if (offer.deltaHdV1)
        announce("delta_hd_v1");
    if (offer.inputV1) {
        announce("input_v1");
        result.inputAdvertised = true;
    }
    if (offer.videoV1) {
        announce("video_send_v1");
        result.videoSendAdvertised = true;
        if (offer.decoderAvailable) {
            announce("video_recv_v1");
            result.videoRecvAdvertised = true;
        }
    }
    return result;
}

QByteArray withStringMember(QByteArray const& object, QLatin1String name, QByteArray const& text)
{
    if (!object.startsWith('{'))
        return object;
    bool const alone = object == QByteArrayView("{}");
    QByteArray out;
    out.reserve(object.size() + name.size() + text.size() + 6);
    out.append('{').append('"').append(name.data(), name.size()).append("\":\"").append(text).append('"');
    if (!alone)
        out.append(',');
    out.append(QByteArrayView(object).sliced(1));
    return out;
}

QByteArray devicePayloadJson(DevicePayload const& built, QString const& recoveryCode)
{
    QByteArray const json = compactJson(built.payload);
    if (!recoveryCodeOk(recoveryCode))
        return json;
    // The code is Base64url: one byte per character and nothing to escape.
    QByteArray code = recoveryCode.toLatin1();
    QByteArray out = withStringMember(json, QLatin1String("recovery_code"), code);
    wipeBytes(code);
    return out;
}

} // namespace krv
