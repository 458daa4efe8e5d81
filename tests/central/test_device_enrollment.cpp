// Device-first enrollment without a server: the inventory command and its limits, the hardware
// filter, the label, the capability chain of the payload, recovery codes and the decoder probe.
#include "central/device_enrollment.h"
#include "media/mf_h264_decoder.h"
#include "platform/hardware_inventory.h"
#include "tests/support/test_environment.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using krv::DeviceOffer;

Q_DECLARE_METATYPE(krv::DeviceOffer)
using krv::HardwareInventory;

namespace {

void scriptInventory(QString const& shellScript)
{
    HardwareInventory::setCommandForTesting(
        krv::InventoryCommand{QStringLiteral("/bin/sh"), {QStringLiteral("-c"), shellScript}});
}

QJsonArray strings(int count, int length)
{
    QJsonArray array;
    for (int i = 0; i < count; ++i)
        array.append(QString(length, QChar(u'a' + i % 26)));
    return array;
}

} // namespace

class DeviceEnrollmentTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { HardwareInventory::setCommandForTesting(std::nullopt); }
    void inventoryCommand_data();
    void inventoryCommand();
    void inventoryHangIsKilled();
    void failedStartsKeepNoDescriptor_data();
    void failedStartsKeepNoDescriptor();
    void defaultInventoryPrintsTheObject();
    void hardwareFilter_data();
    void hardwareFilter();
    void label_data();
    void label();
    void capabilityChain_data();
    void capabilityChain();
    void recoveryCode_data();
    void recoveryCode();
    void decoderProbe();
};

void DeviceEnrollmentTest::inventoryCommand_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QJsonObject>("expected");
    QTest::newRow("valid") << R"(printf '{"system_uuid":["u-1"],"cpu":["c"],"ram":[]}')"
                           << QJsonObject{{"system_uuid", QJsonArray{"u-1"}}, {"cpu", QJsonArray{"c"}}};
    // 16384 bytes are still read, one more is refused.
    QTest::newRow("16385 bytes") << R"(printf '{"cpu":["x"]}'; head -c 16372 /dev/zero | tr '\0' ' ')"
                                 << QJsonObject{};
    QTest::newRow("16384 bytes with padding") << R"(printf '{"cpu":["x"]}'; head -c 16371 /dev/zero | tr '\0' ' ')"
                                              << QJsonObject{{"cpu", QJsonArray{"x"}}};
    QTest::newRow("non-zero exit") << R"(printf '{"cpu":["c"]}'; exit 3)" << QJsonObject{};
    QTest::newRow("crash") << R"(printf '{"cpu":["c"]}'; kill -SEGV $$)" << QJsonObject{};
    QTest::newRow("not json") << "printf 'cpu: c'" << QJsonObject{};
    QTest::newRow("json array") << R"(printf '[{"cpu":["c"]}]')" << QJsonObject{};
    QTest::newRow("bad elements") << R"(printf '{"cpu":[1,"ok",null,{"a":1}],"nic":"aa","disk":[true]}')"
                                  << QJsonObject{{"cpu", QJsonArray{"ok"}}};
}

void DeviceEnrollmentTest::inventoryCommand()
{
    QFETCH(QString, script);
    QFETCH(QJsonObject, expected);
    scriptInventory(script);
    QCOMPARE(krv::collectHardware(), expected);
}

void DeviceEnrollmentTest::inventoryHangIsKilled()
{
    scriptInventory(QStringLiteral(R"(printf '{"cpu":["c"]}'; exec sleep 30)"));
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(krv::collectHardware(), QJsonObject());
    QVERIFY(clock.elapsed() < 20000);

    HardwareInventory::setCommandForTesting(krv::InventoryCommand{QStringLiteral("/nonexistent/inventory"), {}});
    QCOMPARE(krv::collectHardware(), QJsonObject());
}

void DeviceEnrollmentTest::failedStartsKeepNoDescriptor_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("missing program") << QStringLiteral("/nonexistent/inventory");
    QTest::newRow("program that cannot run") << QStringLiteral("not an executable");
}

void DeviceEnrollmentTest::failedStartsKeepNoDescriptor()
{
    QFETCH(QString, program);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    if (!program.startsWith(QLatin1Char('/'))) {
        // An executable file of no known format: exec itself refuses it.
        QFile file(folder.filePath(QStringLiteral("inventory")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("\x01\x02\x03 not a program");
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        program = file.fileName();
    }
    HardwareInventory::setCommandForTesting(krv::InventoryCommand{program, {}});
    auto openDescriptors = [] {
        return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size();
    };
    QCOMPARE(krv::collectHardware(), QJsonObject());  // warms up whatever the first run opens for good
    qsizetype const before = openDescriptors();
    for (int run = 0; run < 300; ++run)
        QCOMPARE(krv::collectHardware(), QJsonObject());
    QCOMPARE(openDescriptors(), before);
}

void DeviceEnrollmentTest::defaultInventoryPrintsTheObject()
{
    krv::InventoryCommand const command = HardwareInventory::defaultCommand();
    QProcess process;
    process.start(command.program, command.arguments);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 0);
    QByteArray const output = process.readAllStandardOutput();
    QVERIFY(output.size() <= 16384);
    QJsonParseError error{};
    QJsonObject const object = QJsonDocument::fromJson(output, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(object.keys(), (QStringList{"baseboard", "cpu", "disk", "nic", "ram", "system_uuid"}));
    for (QString const& name : object.keys()) {
        QVERIFY(object.value(name).isArray());
        for (QJsonValue const& element : object.value(name).toArray())
            QVERIFY(element.isString());
    }
}

void DeviceEnrollmentTest::hardwareFilter_data()
{
    QTest::addColumn<QJsonObject>("raw");
    QTest::addColumn<QJsonObject>("expected");
    QTest::newRow("256 kept, 257 and 300 dropped")
        << QJsonObject{{"disk", QJsonArray{QString(256, u'd'), QString(257, u'e'), QString(300, u'f')}}}
        << QJsonObject{{"disk", QJsonArray{QString(256, u'd')}}};
    QTest::newRow("65th string dropped") << QJsonObject{{"ram", strings(65, 4)}} << QJsonObject{{"ram", strings(64, 4)}};
    QJsonArray mixed{1, 2};
    for (QJsonValue const& value : strings(64, 3))
        mixed.append(value);
    QTest::newRow("dropped elements do not count") << QJsonObject{{"nic", mixed}} << QJsonObject{{"nic", strings(64, 3)}};
    QTest::newRow("numbers dropped, empty key left out")
        << QJsonObject{{"cpu", QJsonArray{7, 8.5}}, {"baseboard", QJsonArray{"b"}}}
        << QJsonObject{{"baseboard", QJsonArray{"b"}}};
    QTest::newRow("unknown keys left out") << QJsonObject{{"gpu", QJsonArray{"g"}}, {"system_uuid", QJsonArray{"u"}}}
                                           << QJsonObject{{"system_uuid", QJsonArray{"u"}}};
    QTest::newRow("value not an array") << QJsonObject{{"cpu", "c"}} << QJsonObject{};
}

void DeviceEnrollmentTest::hardwareFilter()
{
    QFETCH(QJsonObject, raw);
    QFETCH(QJsonObject, expected);
    QCOMPARE(krv::filterHardware(raw), expected);
}

void DeviceEnrollmentTest::label_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("label");
    QTest::newRow("empty") << QString() << "Korvane";
    QTest::newRow("ordinary") << "desk-7" << "desk-7";
    QTest::newRow("128 kept") << QString(128, u'h') << QString(128, u'h');
    QTest::newRow("200 cut") << QString(100, u'a') + QString(100, u'b') << QString(100, u'a') + QString(28, u'b');
}

void DeviceEnrollmentTest::label()
{
    QFETCH(QString, host);
    QFETCH(QString, label);
    QCOMPARE(krv::enrollmentLabel(host), label);
}

void DeviceEnrollmentTest::capabilityChain_data()
{
    QTest::addColumn<DeviceOffer>("offer");
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<bool>("input");
    QTest::addColumn<bool>("videoSend");
    QTest::addColumn<bool>("videoRecv");
    DeviceOffer all{true, true, true, true, true, true, true, true};
    QStringList const everything{"delta_hd_v1", "delta_v1", "delta_v2", "desktop_v1", "direct_tcp_v1",
                                 "input_v1",    "video_recv_v1", "video_send_v1"};
    QTest::newRow("everything") << all << everything << true << true << true;
    DeviceOffer noDecoder = all;
    noDecoder.decoderAvailable = false;
    QStringList withoutRecv = everything;
    withoutRecv.removeOne("video_recv_v1");
    QTest::newRow("no decoder") << noDecoder << withoutRecv << true << true << false;
    DeviceOffer noDeltaV2 = all;
    noDeltaV2.deltaV2 = false;
    QTest::newRow("without delta_v2") << noDeltaV2 << QStringList{"delta_v1", "desktop_v1"} << false << false << false;
    DeviceOffer noDeltaV1 = all;
    noDeltaV1.deltaV1 = false;
    QTest::newRow("without delta_v1") << noDeltaV1 << QStringList{"desktop_v1"} << false << false << false;
    QTest::newRow("nothing offered") << DeviceOffer{} << QStringList{} << false << false << false;
    DeviceOffer videoOnly{true, true, true, false, true, false, false, false};
    QTest::newRow("video without input") << videoOnly << QStringList{"delta_v1", "delta_v2", "desktop_v1", "video_send_v1"}
                                         << false << true << false;
}

void DeviceEnrollmentTest::capabilityChain()
{
    QFETCH(DeviceOffer, offer);
    QFETCH(QStringList, flags);
    QFETCH(bool, input);
    QFETCH(bool, videoSend);
    QFETCH(bool, videoRecv);
    QJsonObject const hardware{{"cpu", QJsonArray{"c"}}};
    krv::DevicePayload const built = krv::buildDevicePayload(QStringLiteral("desk"), hardware, offer);
    QJsonObject payload = built.payload;
    QCOMPARE(payload.value("format").toInt(), 1);
    QCOMPARE(payload.value("platform").toString(), QStringLiteral("windows"));
    QCOMPARE(payload.value("label").toString(), QStringLiteral("desk"));
    QCOMPARE(payload.value("hardware").toObject(), hardware);
    QVERIFY(!payload.contains("recovery_code"));
    for (char const* fixed : {"format", "platform", "label", "hardware"})
        payload.remove(QLatin1String(fixed));
    QCOMPARE(payload.keys(), flags);
    for (QString const& flag : flags)
        QCOMPARE(payload.value(flag), QJsonValue(true));
    QCOMPARE(built.inputAdvertised, input);
    QCOMPARE(built.videoSendAdvertised, videoSend);
    QCOMPARE(built.videoRecvAdvertised, videoRecv);

    // The JSON sent: the same members, with the recovery code only when it is a valid one.
    QString const code = QStringLiteral("AbcdefghijklmnopqrstuvwxyZ0123456789_-abcde");
    QJsonObject withCode = built.payload;
    withCode.insert(QStringLiteral("recovery_code"), code);
    QCOMPARE(QJsonDocument::fromJson(krv::devicePayloadJson(built, code)).object(), withCode);
    QCOMPARE(QJsonDocument::fromJson(krv::devicePayloadJson(built, QStringLiteral("code"))).object(), built.payload);
    QCOMPARE(QJsonDocument::fromJson(krv::devicePayloadJson(built, QString())).object(), built.payload);
}

void DeviceEnrollmentTest::recoveryCode_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("accepted");
    QString const good = QStringLiteral("AbcdefghijklmnopqrstuvwxyZ0123456789_-abcd");
    QCOMPARE(good.size(), 42);
    QTest::newRow("43 base64url") << good + "e" << true;
    QTest::newRow("42") << good << false;
    QTest::newRow("44") << good + "ef" << false;
    QTest::newRow("plus") << good.left(41) + "+e" << false;
    QTest::newRow("slash") << good.left(41) + "/e" << false;
    QTest::newRow("padding") << good + "=" << false;
    QTest::newRow("trailing newline") << good.left(42) + "e\n" << false;
    QTest::newRow("empty") << QString() << false;
}

void DeviceEnrollmentTest::recoveryCode()
{
    QFETCH(QString, code);
    QFETCH(bool, accepted);
    QCOMPARE(krv::recoveryCodeOk(code), accepted);
}

void DeviceEnrollmentTest::decoderProbe()
{
    // The build links libavcodec with its H.264 decoder; the probe must find it, and it must
    // also answer from a worker thread, where enrollment calls it.
    QVERIFY(krv::MfH264Decoder::available());
    bool fromWorker = false;
    std::unique_ptr<QThread> worker(QThread::create([&] { fromWorker = krv::MfH264Decoder::available(); }));
    worker->start();
    QVERIFY(worker->wait(10000));
    QVERIFY(fromWorker);
}

KRV_TEST_MAIN(DeviceEnrollmentTest)
#include "test_device_enrollment.moc"
