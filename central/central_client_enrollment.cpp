// Device-first enrollment of the central client: the device key and candidate profile, the
// hardware inventory on a worker thread, the "device_begin" request and device recovery.
#include "central/central_client.h"

#include "central/client_support.h"
#include "central/device_enrollment.h"
#include "core/secure_bytes.h"
#include "media/mf_h264_decoder.h"
#include "security/central_identity.h"

#include <QCryptographicHash>
#include <QSysInfo>
#include <QThread>

#include <memory>

namespace krv {
namespace {

constexpr int kInventoryReplyTimeoutMs = 14000;
constexpr qsizetype kPayloadLimit = 8192;

struct InventoryResult {
    QJsonObject hardware;
    bool decoderAvailable = false;
};

} // namespace

void CentralClient::beginDeviceFirst()
{
    deviceFirstFlow = true;
    if (!key) {
        QString error;
        key = CentralIdentity::create(QStringLiteral("tpm"), error);
        if (!key)
            key = CentralIdentity::create(QStringLiteral("software"), error);
        if (!key) {
            fail(texts::kDeviceKeyNotCreated, true);
            return;
        }
        identity = QJsonObject{{QStringLiteral("endpoint"), controlUrl.toString()},
                               {QStringLiteral("key"), key->reference()},
                               {QStringLiteral("state"), QStringLiteral("candidate")},
                               {QStringLiteral("device_first"), true}};
        if (!save()) {
            fail(texts::kDeviceKeyNotSaved, true);
            return;
        }
    }
    phase = QStringLiteral("hardware-collect");
    state(texts::kTitleDeviceRegistration, texts::kHardwareText, false);
    replyTimer.start(kInventoryReplyTimeoutMs);

    auto result = std::make_shared<InventoryResult>();
    QThread* worker = QThread::create([result] {
        result->hardware = collectHardware();
        result->decoderAvailable = MfH264Decoder::available();
    });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    connect(worker, &QThread::finished, this, [this, result, requestId = lastRequestId] {
        continueDeviceFirst(result->hardware, result->decoderAvailable, requestId);
    });
    worker->start();
}

void CentralClient::continueDeviceFirst(QJsonObject const& hardware, bool decoderAvailable, QString const& requestId)
{
    if (stopped || halted || phase != QLatin1String("hardware-collect") || lastRequestId != requestId || !key)
        return;
    DeviceOffer offer;
    offer.desktopV1 = serverDesktopV1;
    offer.deltaV1 = serverDeltaV1;
    offer.deltaV2 = serverDeltaV2;
    offer.deltaHdV1 = serverDeltaHdV1;
    offer.videoV1 = serverVideoV1;
    offer.inputV1 = serverInputV1;
    offer.directTcpV1 = serverDirectTcpV1;
    offer.decoderAvailable = decoderAvailable;
    DevicePayload const built = buildDevicePayload(enrollmentLabel(QSysInfo::machineHostName()), hardware, offer);
    QByteArray payload = devicePayloadJson(built, recoveryCode);
    WipeOnExit wipePayload(payload);
    if (payload.size() > kPayloadLimit) {
        fail(texts::kHardwareProfileTooLarge, true);
        return;
    }
    inputAdvertised = built.inputAdvertised;
    videoSendAdvertised = built.videoSendAdvertised;
    videoRecvAdvertised = built.videoRecvAdvertised;
    payloadHash = QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex();
    phase = QStringLiteral("device-challenge");
    // The payload may hold the recovery code: its encoded form stays out of QJsonObject and is wiped.
    QByteArray encoded = payload.toBase64();
    WipeOnExit wipeEncoded(encoded);
    send(QStringLiteral("device_begin"), {{QStringLiteral("public_key"), QString::fromLatin1(key->publicKey().toBase64())}},
         QLatin1String("payload"), &encoded);
}

bool CentralClient::recoverDevice(QString code)
{
    if (!deviceFirstFlow || !recoveryRequired || !storedId().isEmpty() || !recoveryCodeOk(code))
        return false;
    stop();
    recoveryCode = QString(code.constData(), code.size());
    zeroCharacters(code);
    start();
    return true;
}

} // namespace krv
