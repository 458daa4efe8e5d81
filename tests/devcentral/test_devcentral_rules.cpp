// The stand-in central server's pure rules: the control envelope and its strict readers, the
// enrollment payload, the session feature flags, the direct route choice, proof verification,
// the device store with its recovery codes, and the command line.
#include "core/session_rights.h"
#include "devcentral/connection_admission.h"
#include "devcentral/control_message.h"
#include "devcentral/device_payload.h"
#include "devcentral/device_proof.h"
#include "devcentral/device_registry.h"
#include "devcentral/direct_path.h"
#include "devcentral/server_options.h"
#include "devcentral/session_features.h"
#include "tests/devcentral/scripted_device.h"
#include "tests/support/test_environment.h"

#include <QJsonDocument>
#include <QTemporaryDir>

#include <algorithm>

using namespace krv::devcentral;

// The verdict travels through a QTest data column, which stores its values as QVariant, so the
// enum has to be known to Qt's meta-type system. The macro specialises a Qt template and therefore
// stands at global scope, outside any namespace.
Q_DECLARE_METATYPE(ConnectionAdmission::Verdict)

namespace {

// Lower case and without braces, the one spelling the envelope accepts. The rows that must fail on
// the id build their braced and upper-case forms from this same value, so nothing but the spelling
// differs.
QByteArray const kUuid = "0b5c6a53-8f0e-4c8e-9a55-3a1d2c3b4d5e";

// Builds a valid hello envelope and pastes members directly behind the request id. The argument
// must therefore be empty or start with a comma, as in ",\"pad\":\"x\"". The closing brace comes
// last, which lets a caller chop one byte to get truncated JSON.
QByteArray envelope(QByteArray const& members)
{
    return "{\"type\":\"hello\",\"version\":1,\"request_id\":\"" + kUuid + "\"" + members + "}";
}

} // namespace

// Most checks come as a pair of slots: the one ending in _data fills a table, and Qt Test runs its
// namesake once per row with the values QFETCH reads. Objects under test are built inside the
// slot, so no state passes from one row to the next. The rules are called directly, with no server
// process or socket.
class TestDevCentralRules : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void controlEnvelope_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("compact") << envelope("") << true;
        // Whitespace between tokens is legal JSON, so the reader may not depend on the compact
        // byte layout the other rows use.
        QTest::newRow("spaced") << QByteArray("{ \"type\" : \"hello\", \"version\" : 1, \"request_id\" : \"" + kUuid + "\" }")
                                << true;
        QTest::newRow("version as string") << QByteArray("{\"type\":\"hello\",\"version\":\"1\",\"request_id\":\"" + kUuid + "\"}")
                                           << false;
        QTest::newRow("version 2") << QByteArray("{\"type\":\"hello\",\"version\":2,\"request_id\":\"" + kUuid + "\"}") << false;
        // A reader that converted the number to an integer first would turn 1.5 into 1 and accept
        // it. The row makes sure the fraction is looked at before any conversion.
        QTest::newRow("version 1.5") << QByteArray("{\"type\":\"hello\",\"version\":1.5,\"request_id\":\"" + kUuid + "\"}")
                                     << false;
        QTest::newRow("no request id") << QByteArray("{\"type\":\"hello\",\"version\":1}") << false;
        // QUuid's own parser takes braces and upper-case digits, so being parseable as a UUID is
        // not enough. This row and the next require the exact canonical text.
        QTest::newRow("braced request id")
            << QByteArray("{\"type\":\"hello\",\"version\":1,\"request_id\":\"{" + kUuid + "}\"}") << false;
        QTest::newRow("upper-case request id")
            << QByteArray("{\"type\":\"hello\",\"version\":1,\"request_id\":\"" + kUuid.toUpper() + "\"}") << false;
        QTest::newRow("type with a capital") << QByteArray("{\"type\":\"Hello\",\"version\":1,\"request_id\":\"" + kUuid + "\"}")
                                             << false;
        QTest::newRow("type not a string") << QByteArray("{\"type\":7,\"version\":1,\"request_id\":\"" + kUuid + "\"}") << false;
        QTest::newRow("array") << QByteArray("[]") << false;
        QTest::newRow("empty") << QByteArray() << false;
        // Chopping one byte removes the closing brace and leaves everything before it intact.
        QTest::newRow("truncated") << envelope("").chopped(1) << false;
        // The text is well-formed JSON with a valid type, version and id, so its size is the only
        // ground for refusal. The long run of x also feeds the check that a refusal reason does
        // not echo the input.
        QTest::newRow("too large") << envelope(",\"pad\":\"" + QByteArray(16400, 'x') + "\"") << false;
    }

    void controlEnvelope()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, accepted);
        ControlMessage message;
        QString reason;
        // The result must match the row exactly, and the output message is looked at only after
        // success. After a refusal the reason is what counts: it has to be filled in and must not
        // quote the received text.
        QCOMPARE(parseControlMessage(text, message, reason), accepted);
        if (accepted) {
            QCOMPARE(message.type, QStringLiteral("hello"));
            QCOMPARE(message.requestId, QString::fromLatin1(kUuid));
        } else {
            QVERIFY(!reason.isEmpty());
            QVERIFY(!reason.contains(QLatin1String("xxx")));
        }
    }

    void strictReaders()
    {
        // One object holds all the values, good and bad. In "loose64" the doubled backslash leaves
        // a JSON escape in the text, so the parsed string ends in a real newline. "nopad" holds
        // two bytes without the final equals sign, and "bad64" has its padding in the middle.
        QJsonObject const object = QJsonDocument::fromJson(
            "{\"n\":3,\"f\":3.5,\"s\":\"3\",\"b\":true,\"big\":1e300,\"b64\":\"AAEC\",\"bad64\":\"AAE=C\",\"loose64\":\"AAEC\\n\",\"nopad\":\"AAE\"}")
                                       .object();
        qint64 n = 0;
        // The bounds are inclusive: 3 passes for the range 1 to 3. The next line asks for 4 to 9
        // and the same value is refused.
        QVERIFY(readInteger(object, QStringLiteral("n"), 1, 3, n) && n == 3);
        QVERIFY(!readInteger(object, QStringLiteral("n"), 4, 9, n));
        // 3.5 lies inside 0 to 9, so only the fraction can make this fail. Likewise the string "3"
        // below would be in range if it were converted, and must not be.
        QVERIFY(!readInteger(object, QStringLiteral("f"), 0, 9, n));
        QVERIFY(!readInteger(object, QStringLiteral("s"), 0, 9, n));
        // 1e300 does not fit a qint64, and converting such a double is undefined in C++. The range
        // has to be settled before the cast.
        QVERIFY(!readInteger(object, QStringLiteral("big"), 0, 9, n));
        bool b = false;
        QVERIFY(readBool(object, QStringLiteral("b"), b) && b);
        // The number 3 does not count as true, and on the next line a missing key does not count
        // as false. Both are failures the caller can tell apart from a real value.
        QVERIFY(!readBool(object, QStringLiteral("n"), b));
        QVERIFY(!readBool(object, QStringLiteral("missing"), b));
        QByteArray bytes;
        // "AAEC" decodes to the bytes 0, 1 and 2. The expected array needs its explicit length
        // because the first byte is zero and would otherwise end the string at once. The same text
        // fails on the next line, where 2 is passed instead of 3.
        QVERIFY(readBase64(object, QStringLiteral("b64"), 3, bytes) && bytes == QByteArray("\x00\x01\x02", 3));
        QVERIFY(!readBase64(object, QStringLiteral("b64"), 2, bytes));
        QVERIFY(!readBase64(object, QStringLiteral("bad64"), 9, bytes));
        // QByteArray::fromBase64 skips characters outside the alphabet by default and tolerates
        // missing padding. Without stricter checks the newline here and the absent equals sign
        // below would both go unnoticed.
        QVERIFY(!readBase64(object, QStringLiteral("loose64"), 9, bytes));
        QVERIFY(!readBase64(object, QStringLiteral("nopad"), 9, bytes));
        // Accepted values have the lowest bit set and fit in four bits. 0 and 2 lack the lowest
        // bit, 17 is 16 + 1 and so has a bit too high, and -1 is refused although its lowest bit
        // is set.
        QVERIFY(krv::isSessionRights(1) && krv::isSessionRights(3) && krv::isSessionRights(15));
        QVERIFY(!krv::isSessionRights(0) && !krv::isSessionRights(2) && !krv::isSessionRights(17)
                && !krv::isSessionRights(-1));
    }

    // The flags column lists what is left after parsing, not what the JSON claims. Its words must
    // stand in the order in which payload() collects them, since the two are compared as one
    // joined string.
    void payload_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("flags"); // d1 d2 hd in dt vs vr after the chain
        QTest::newRow("full") << QJsonDocument(krv::test::fullPayload()).toJson(QJsonDocument::Compact) << true
                              << "desktop delta1 delta2 hd input direct";
        // A broken chain of flags does not refuse the payload; it only drops what depends on the
        // missing link. Without delta_v1, both delta_v2 and input_v1 fall away although the JSON
        // sets them, and desktop alone remains.
        QTest::newRow("delta_v2 without delta_v1")
            << QByteArray("{\"format\":1,\"platform\":\"windows\",\"label\":\"x\",\"hardware\":{},\"desktop_v1\":true,\"delta_v2\":true,\"input_v1\":true}")
            << true << "desktop";
        // There is no delta_hd_v1 here, yet both video flags survive, so they do not hang on it.
        QTest::newRow("video flags")
            << QByteArray("{\"format\":1,\"platform\":\"windows\",\"label\":\"x\",\"hardware\":{},\"desktop_v1\":true,\"delta_v1\":true,\"delta_v2\":true,\"video_send_v1\":true,\"video_recv_v1\":true}")
            << true << "desktop delta1 delta2 vsend vrecv";
        // A flag of the wrong type refuses the whole payload. Reading it as "off" would hide a
        // faulty client.
        QTest::newRow("flag as string")
            << QByteArray("{\"format\":1,\"platform\":\"windows\",\"label\":\"x\",\"hardware\":{},\"desktop_v1\":\"true\"}") << false << "";
        QTest::newRow("no label") << QByteArray("{\"format\":1,\"platform\":\"windows\",\"hardware\":{}}") << false << "";
        QTest::newRow("label of 129") << QByteArray("{\"format\":1,\"platform\":\"windows\",\"hardware\":{},\"label\":\"" + QByteArray(129, 'a') + "\"}")
                                      << false << "";
        // The long string sits in an array inside the hardware object, so the length check has to
        // reach nested values and not just the top-level members.
        QTest::newRow("hardware string of 257")
            << QByteArray("{\"format\":1,\"platform\":\"windows\",\"label\":\"x\",\"hardware\":{\"disk\":[\"" + QByteArray(257, 'a') + "\"]}}")
            << false << "";
        QTest::newRow("recovery code of 42")
            << QByteArray("{\"format\":1,\"platform\":\"windows\",\"label\":\"x\",\"hardware\":{},\"recovery_code\":\"" + QByteArray(42, 'a') + "\"}")
            << false << "";
        // 42 letters and a plus make 43 characters, the length of the well-formed code used in the
        // registry test. Only the character can be wrong: plus belongs to standard Base64 but not
        // to the URL-safe alphabet.
        QTest::newRow("recovery code with plus")
            << QByteArray("{\"format\":1,\"platform\":\"windows\",\"label\":\"x\",\"hardware\":{},\"recovery_code\":\"" + QByteArray(42, 'a') + "+\"}")
            << false << "";
        QTest::newRow("format as string") << QByteArray("{\"format\":\"1\",\"platform\":\"windows\",\"label\":\"x\",\"hardware\":{}}") << false << "";
        QTest::newRow("no hardware") << QByteArray("{\"format\":1,\"platform\":\"windows\",\"label\":\"x\"}") << false << "";
    }

    void payload()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, accepted);
        QFETCH(QString, flags);
        DevicePayload payload;
        QString reason;
        QCOMPARE(parseDevicePayload(json, payload, reason), accepted);
        if (!accepted)
            return;
        DeviceFeatures const& f = payload.features;
        QStringList got;
        // Only the first pair spells out its type; the braced ones after it take that type from
        // the deduced list. The order here fixes the order of words expected in the flags column.
        for (auto [on, name] : {std::pair{f.desktopV1, "desktop"}, {f.deltaV1, "delta1"}, {f.deltaV2, "delta2"},
                                {f.deltaHdV1, "hd"}, {f.inputV1, "input"}, {f.directTcpV1, "direct"},
                                {f.videoSendV1, "vsend"}, {f.videoRecvV1, "vrecv"}})
            if (on)
                got << QLatin1String(name);
        QCOMPARE(got.join(QLatin1Char(' ')), flags);
    }

    void storedPayloadDropsTheRecoveryCode()
    {
        // The first check searches for the secret's value and not for its key, so keeping the code
        // under another name would fail as well. The second shows that an ordinary member survives
        // byte for byte.
        QByteArray const json = "{\"format\":1,\"hardware\":{},\"label\":\"x\",\"platform\":\"windows\",\"recovery_code\":\"secret\"}";
        QVERIFY(!storablePayload(json).contains("secret"));
        QVERIFY(storablePayload(json).contains("\"label\":\"x\""));
    }

    // The first two columns name the one feature a side lacks, and an empty string means it lacks
    // none of the switchable ones. Video is the exception, explained in the device lambda below.
    void sessionFeatures_data()
    {
        QTest::addColumn<QString>("viewerOff");
        QTest::addColumn<QString>("hostOff");
        QTest::addColumn<QString>("expected");
        // No "vid" is expected even here, because a device built from the empty string has neither
        // video flag.
        QTest::newRow("all on") << "" << "" << "d1 d2 hd in dt";
        QTest::newRow("viewer without input") << "input" << "" << "d1 d2 hd dt";
        QTest::newRow("host without direct") << "" << "direct" << "d1 d2 hd in";
        // Losing delta_v2 takes the HD, input and direct flags with it, although both sides still
        // offer them. Only the first delta flag is left.
        QTest::newRow("host without delta_v2") << "" << "delta2" << "d1";
        QTest::newRow("viewer without desktop") << "desktop" << "" << "";
        // Following the lambda, "vsend" gives the viewer receiving and "vrecv" gives the host
        // sending, which is the one useful pairing. The next row swaps the two and video
        // disappears while the rest stays.
        QTest::newRow("video needs host send and viewer receive") << "vsend" << "vrecv" << "d1 d2 hd vid in dt";
        QTest::newRow("video the wrong way round") << "vrecv" << "vsend" << "d1 d2 hd in dt";
    }

    void sessionFeatures()
    {
        QFETCH(QString, viewerOff);
        QFETCH(QString, hostOff);
        QFETCH(QString, expected);
        auto device = [](QString const& off) {
            DeviceFeatures f;
            f.desktopV1 = off != QLatin1String("desktop");
            f.deltaV1 = true;
            f.deltaV2 = off != QLatin1String("delta2");
            f.deltaHdV1 = true;
            f.inputV1 = off != QLatin1String("input");
            f.directTcpV1 = off != QLatin1String("direct");
            // "vsend"/"vrecv" name the one video flag this device has.
            f.videoSendV1 = off == QLatin1String("vrecv");
            f.videoRecvV1 = off == QLatin1String("vsend");
            return f;
        };
        // The server starts with all flags except video, and both video flags are added so that it
        // is never the reason a row loses a feature.
        DeviceFeatures server = device(QString());
        server.videoSendV1 = server.videoRecvV1 = true;
        // The argument order is viewer, host, server. It matters because video is directional: the
        // host must send and the viewer must receive.
        SessionFeatures const s = combineFeatures(device(viewerOff), device(hostOff), server);
        QStringList got;
        for (auto [on, name] : {std::pair{s.deltaV1, "d1"}, {s.deltaV2, "d2"}, {s.deltaHdV1, "hd"}, {s.videoV1, "vid"},
                                {s.inputV1, "in"}, {s.directTcpV1, "dt"}})
            if (on)
                got << QLatin1String(name);
        QCOMPARE(got.join(QLatin1Char(' ')), expected);
        // The server's own switch turns a flag off for everyone.
        server.inputV1 = false;
        // Two devices without any gap are combined again, so the server's switch is the only thing
        // that can remove input here.
        QVERIFY(!combineFeatures(device(QString()), device(QString()), server).inputV1);
    }

    // A report is a side, h or v, followed by plus for ready or minus for failed. The reports of a
    // row are fed in from left to right.
    void directRoute_data()
    {
        QTest::addColumn<QString>("reports"); // h+ h- v+ v- in order
        QTest::addColumn<QString>("route");
        QTest::newRow("both ready") << "h+ v+" << "direct";
        QTest::newRow("viewer fails") << "h+ v-" << "relay";
        QTest::newRow("first false wins") << "h- v+" << "relay";
        // The viewer is ready, then withdraws while the host is still silent. That failure settles
        // the route on the relay, and the host's later plus cannot turn it into direct.
        QTest::newRow("ready then false before the other") << "v+ v- h+" << "relay";
        // One ready side is not enough to decide. The empty route stands for "nothing chosen yet"
        // and selects the giveUp branch in the test.
        QTest::newRow("one side only") << "h+" << "";
    }

    void directRoute()
    {
        QFETCH(QString, reports);
        QFETCH(QString, route);
        DirectPath path;
        for (QString const& r : reports.split(QLatin1Char(' ')))
            path.report(r.startsWith(QLatin1Char('h')), r.endsWith(QLatin1Char('+')));
        QCOMPARE(path.route(), route);
        // A chosen route never changes; giving up chooses the relay only while nothing was chosen.
        if (route.isEmpty()) {
            QCOMPARE(path.giveUp().value_or(QString()), QStringLiteral("relay"));
        } else {
            // A failure report would choose the relay if the route were still open. After a choice
            // it must return an empty optional, meaning there is no new decision, and the route
            // must stay as it was.
            QVERIFY(!path.report(true, false).has_value());
            QVERIFY(!path.giveUp().has_value());
            QCOMPARE(path.route(), route);
        }
    }

    // A candidate passes only if its address equals the one observed and its port lies from 1024
    // to 65535, both ends included. The rows sit directly on and just outside those ends.
    void directCandidate_data()
    {
        QTest::addColumn<QString>("observed");
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("own address") << "10.77.0.2" << "10.77.0.2" << 40000 << true;
        QTest::newRow("port 1024") << "10.77.0.2" << "10.77.0.2" << 1024 << true;
        QTest::newRow("port 65535") << "10.77.0.2" << "10.77.0.2" << 65535 << true;
        QTest::newRow("port 1023") << "10.77.0.2" << "10.77.0.2" << 1023 << false;
        QTest::newRow("port 65536") << "10.77.0.2" << "10.77.0.2" << 65536 << false;
        QTest::newRow("another address") << "10.77.0.2" << "10.77.0.3" << 40000 << false;
        // This is the IPv4-mapped form in which a dual-stack socket reports an IPv4 peer. It has
        // to compare equal to the plain dotted address.
        QTest::newRow("mapped observed address") << "::ffff:10.77.0.2" << "10.77.0.2" << 40000 << true;
        // Some parsers read a leading zero as octal, which would make 010 mean 8. Only the
        // canonical spelling is accepted, so both ends understand the same address.
        QTest::newRow("not canonical") << "10.77.0.2" << "010.77.0.2" << 40000 << false;
        // The candidate equals the observed address and the port is fine, so it fails purely for
        // being IPv6.
        QTest::newRow("IPv6 candidate") << "::1" << "::1" << 40000 << false;
    }

    void directCandidate()
    {
        QFETCH(QString, observed);
        QFETCH(QString, address);
        QFETCH(int, port);
        QFETCH(bool, accepted);
        DirectPath path;
        QCOMPARE(path.acceptCandidate(QHostAddress(observed), address, port), accepted);
        // Only one candidate is ever forwarded.
        QVERIFY(!path.acceptCandidate(QHostAddress(observed), address, port));
    }

    void proofVerification()
    {
        krv::test::TestKey key;
        krv::test::TestKey other;
        // The fillers differ in letter and have lengths 32, 64 and 64. The signature below is made
        // over these exact bytes, and the checks after it vary one input at a time: key, statement
        // or signature.
        QByteArray const statement = physicalStatement(key.fingerprint(), QString(32, QLatin1Char('a')),
                                                       QString(64, QLatin1Char('b')), QString(64, QLatin1Char('c')));
        QByteArray const signature = key.sign(statement);
        QVERIFY(isP256PublicKey(key.publicKey()));
        QVERIFY(verifyStatement(key.publicKey(), statement, signature));
        QVERIFY(!verifyStatement(other.publicKey(), statement, signature));
        QVERIFY(!verifyStatement(key.publicKey(), statement + ' ', signature));
        // Adding a char appends one zero byte to the signature. Trailing bytes must make
        // verification fail even when the front part is a valid signature.
        QVERIFY(!verifyStatement(key.publicKey(), statement, signature + '\0'));
        QVERIFY(!verifyStatement(key.publicKey(), statement, QByteArray()));
        QVERIFY(!verifyStatement(key.publicKey().left(90), statement, signature));
        // QJsonObject keeps its keys sorted, so parsing and writing back compactly gives the same
        // bytes only if the statement is already compact JSON with sorted keys. Signer and
        // verifier need that single byte form.
        QCOMPARE(QJsonDocument(QJsonDocument::fromJson(statement).object()).toJson(QJsonDocument::Compact), statement);
    }

    void databaseIsPrivate()
    {
        QTemporaryDir folder;
        QString const path = folder.filePath(QStringLiteral("devices.sqlite"));
        QString error;
        // The first pass lets open() create the file. The second finds it there, made readable for
        // others by the line below, and the registry has to narrow the modes again.
        for (bool existing : {false, true}) {  // created, then found with wide modes
            if (existing)
                QVERIFY(QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ReadOther));
            // Declared inside the loop, so the first registry is destroyed before the second pass
            // changes the file's modes and opens it afresh.
            DeviceRegistry registry;
            QVERIFY(registry.open(path, error));
            krv::test::TestKey key;
            // The id is left empty because add() fills it in. The key is new in each pass while
            // the disk serial repeats, so add() takes a second device with the same hardware.
            DeviceRecord record{QString(), key.publicKey(), key.fingerprint(), "{}", QStringLiteral("active"), false};
            QVERIFY(registry.add(record, {{QStringLiteral("disk"), {QStringLiteral("SER-1")}}}, error));
            // Checked after the write and not just after open(), so adding a record may not leave
            // the file wider either.
            QVERIFY(krv::test::isOwnerOnly(path));
        }
    }

    void registryKeepsIdsAndSpendsCodesOnce()
    {
        QTemporaryDir folder;
        QString const path = folder.filePath(QStringLiteral("devices.sqlite"));
        krv::test::TestKey key;
        krv::test::TestKey newKey;
        QMap<QString, QStringList> const hardware{{QStringLiteral("disk"), {QStringLiteral("SER-1")}},
                                                  {QStringLiteral("cpu"), {QStringLiteral("Common CPU")}},
                                                  {QStringLiteral("nic"), {QStringLiteral("00:11:22:33:44:55")}}};
        QString id;
        QString code;
        QString error;
        {
            // This registry lives only in the inner block. The second one further down opens the
            // same file, so what it finds must have been stored on disk and not merely kept in
            // memory.
            DeviceRegistry registry;
            QVERIFY(registry.open(path, error));
            DeviceRecord record{QString(), key.publicKey(), key.fingerprint(), "{}", QStringLiteral("active"), false};
            QVERIFY(registry.add(record, hardware, error));
            // The id is read from the record after add() has written it there. It has nine
            // characters and is never all zeros, an id the command line refuses as well.
            id = record.id;
            QCOMPARE(id.size(), 9);
            QVERIFY(id != QStringLiteral("000000000"));
            // The disk serial alone finds the device, although it was stored with a processor and
            // a network card too.
            QVERIFY(registry.byHardware({{QStringLiteral("disk"), {QStringLiteral("SER-1")}}}).has_value());
            QVERIFY(!registry.byHardware({{QStringLiteral("disk"), {QStringLiteral("SER-2")}}}).has_value());
            // A shared processor model or a moved network card does not make two machines one.
            QVERIFY(!registry.byHardware({{QStringLiteral("cpu"), {QStringLiteral("Common CPU")}},
                                          {QStringLiteral("nic"), {QStringLiteral("00:11:22:33:44:55")}}})
                         .has_value());
            code = registry.mintRecoveryCode(id, error);
            QVERIFY(isRecoveryCode(code));
            // An empty string is the failure value here: no code is made for an id the registry
            // does not hold.
            QVERIFY(registry.mintRecoveryCode(QStringLiteral("999999999"), error).isEmpty());
        }
        DeviceRegistry registry;
        QVERIFY(registry.open(path, error));
        QCOMPARE(registry.byKey(key.publicKey())->id, id);
        // This has the right length but was never minted. The attempt must not use up the real
        // code, which is redeemed on the next line, returns the id, and is refused the second
        // time.
        QVERIFY(registry.consumeRecoveryCode(QString(43, QLatin1Char('x'))).isEmpty());
        QCOMPARE(registry.consumeRecoveryCode(code), id);
        QVERIFY(registry.consumeRecoveryCode(code).isEmpty());
        // Rebinding keeps the id and replaces the key. Afterwards the new key leads to the old id
        // and the old key leads nowhere.
        QVERIFY(registry.rebind(id, newKey.publicKey(), newKey.fingerprint(), "{}", hardware, error));
        QCOMPARE(registry.byKey(newKey.publicKey())->id, id);
        QVERIFY(!registry.byKey(key.publicKey()).has_value());
        QVERIFY(!registry.rebind(QStringLiteral("123456789"), key.publicKey(), key.fingerprint(), "{}", hardware, error));
    }

    // Connections from addresses a, b, ... are admitted in the order given, each with the next
    // id from 1; "a*" is one that then finished its upgrade. Limits: 4 per address, 3 of them
    // unfinished, 6 unfinished in all.
    void admission_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QString>("newcomer");
        QTest::addColumn<ConnectionAdmission::Verdict>("verdict");
        QTest::addColumn<quint64>("evicted");
        using Verdict = ConnectionAdmission::Verdict;
        QStringList const even{"a", "a", "b", "b", "c", "c"};
        QTest::newRow("room left") << QStringList{"a", "a", "b"} << "c" << Verdict::Admitted << quint64(0);
        // Address a holds four connections, three of them unfinished, so both of its limits are
        // reached. The expected verdict fixes the order of the checks: the total per address is
        // reported first.
        QTest::newRow("address holds its most") << QStringList{"a*", "a", "a", "a"} << "a" << Verdict::AddressFull
                                                << quint64(0);
        QTest::newRow("address holds its most unfinished")
            << QStringList{"a", "a", "a"} << "a" << Verdict::AddressUnfinishedFull << quint64(0);
        // Six connections are open but only five are unfinished, so the newcomer takes the sixth
        // place and nobody has to leave.
        QTest::newRow("finished ones hold no unfinished place")
            << QStringList{"a*", "b", "b", "c", "c", "d"} << "e" << Verdict::Admitted << quint64(0);
        // The ids are a1 b2 b3 a4 b5 c6. Address b holds three, more than a with two or c with
        // one, and its oldest is 2. The overall oldest, 1, belongs to a and stays.
        QTest::newRow("full: a new address takes the oldest of the biggest holder")
            << QStringList{"a", "b", "b", "a", "b", "c"} << "d" << Verdict::Admitted << quint64(2);
        QTest::newRow("full: between equal holders the oldest goes") << even << "d" << Verdict::Admitted << quint64(1);
        // Address a holds three and c holds one, a gap of two. Evicting id 1 and admitting c
        // leaves two for each address, so the move evens things out.
        QTest::newRow("full: an address with some takes from one with two more")
            << QStringList{"a", "a", "a", "b", "b", "c"} << "c" << Verdict::Admitted << quint64(1);
        // Here c already holds two, as many as the others. Taking a place would only shift the
        // imbalance, so the newcomer is turned away and nothing is evicted.
        QTest::newRow("full: even shares keep their places") << even << "c" << Verdict::UnfinishedFull << quint64(0);
    }
    void admission()
    {
        QFETCH(QStringList, before);
        QFETCH(QString, newcomer);
        QFETCH(ConnectionAdmission::Verdict, verdict);
        QFETCH(quint64, evicted);
        ConnectionAdmission admission({4, 3, 6});
        quint64 id = 0;
        QHash<quint64, QString> addressOf;
        for (QString entry : before) {
            bool const finished = entry.endsWith(QLatin1Char('*'));
            entry.remove(QLatin1Char('*'));
            // Counting starts at 1 because the id is raised before use. That keeps 0 free to mean
            // that no connection was evicted.
            addressOf.insert(++id, entry);
            // The set-up of a row must stay within the limits by itself; a row that breaks one
            // fails here, before the newcomer is tried.
            QCOMPARE(admission.admit(entry, id).verdict, ConnectionAdmission::Verdict::Admitted);
            if (finished)
                admission.finished(entry, id);
        }
        ConnectionAdmission::Decision const decision = admission.admit(newcomer, ++id);
        QCOMPARE(decision.verdict, verdict);
        QCOMPARE(decision.evicted, evicted);
        int const unfinishedBefore = int(std::count_if(before.cbegin(), before.cend(),
                                                       [](QString const& e) { return !e.endsWith(QLatin1Char('*')); }));
        // When full with an eviction this gives 6 + 1 - 1 = 6, with room left 3 + 1 = 4, and for a
        // refusal the count does not move. The evicted connection gives up its unfinished place at
        // once, before it is reported closed.
        QCOMPARE(admission.unfinished(), unfinishedBefore + (verdict == ConnectionAdmission::Verdict::Admitted) -
                                             (evicted != 0 ? 1 : 0));
        // A refused newcomer never held a place, so it is left out of the closing loop.
        if (verdict == ConnectionAdmission::Verdict::Admitted)
            addressOf.insert(id, newcomer);
        // Every place comes back as its connection closes, the evicted one included.
        for (auto it = addressOf.cbegin(); it != addressOf.cend(); ++it)
            admission.closed(it.value(), it.key());
        // The evicted id was closed in the loop too, although its unfinished place had already
        // been given back. Freeing it twice would push the count off zero.
        QCOMPARE(admission.unfinished(), 0);
        for (QString const& address : {QStringLiteral("a"), QStringLiteral("b"), newcomer})
            QCOMPARE(admission.open(address), 0);
    }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("accepted");
        QStringList const base{"--cert", "c.pem", "--key", "k.pem"};
        QTest::newRow("minimal") << base << true;
        QTest::newRow("listen") << (base + QStringList{"--listen", "127.0.0.1:4433"}) << true;
        // The brackets separate the address's own colons from the one before the port. Port 0 is
        // allowed and asks the system for a free one.
        QTest::newRow("listen IPv6") << (base + QStringList{"--listen", "[::1]:0"}) << true;
        QTest::newRow("bad port") << (base + QStringList{"--listen", "127.0.0.1:65536"}) << false;
        QTest::newRow("no cert") << QStringList{"--key", "k.pem"} << false;
        QTest::newRow("heartbeat 4") << (base + QStringList{"--heartbeat-seconds", "4"}) << false;
        QTest::newRow("heartbeat 20") << (base + QStringList{"--heartbeat-seconds", "20"}) << true;
        QTest::newRow("ttl 61") << (base + QStringList{"--session-ttl", "61"}) << false;
        QTest::newRow("fault") << (base + QStringList{"--fault", "hello:delay=500:2"}) << true;
        QTest::newRow("bad fault") << (base + QStringList{"--fault", "hello:explode"}) << false;
        QTest::newRow("unknown feature") << (base + QStringList{"--disable-feature", "teleport"}) << false;
        // Minting needs the database path but, as the next row shows, neither certificate nor key,
        // so these rows do not build on base.
        QTest::newRow("mint needs db") << QStringList{"--mint-recovery", "123456789"} << false;
        QTest::newRow("mint") << QStringList{"--db", "x.sqlite", "--mint-recovery", "123456789"} << true;
        QTest::newRow("mint bad id") << QStringList{"--db", "x.sqlite", "--mint-recovery", "000000000"} << false;
        QTest::newRow("ignore hardware") << (base + QStringList{"--ignore-hardware"}) << true;
        QTest::newRow("unknown option") << (base + QStringList{"--verbose", "1"}) << false;
        // The option stands last, so there is no value left to take. It must be refused and not
        // read past the end of the list.
        QTest::newRow("missing value") << (base + QStringList{"--db"}) << false;
    }

    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, accepted);
        ServerOptions options;
        bool help = false;
        QString error;
        QCOMPARE(parseServerOptions(arguments, options, help, error), accepted);
        // The error text and the result must agree: a message on refusal, none on success.
        QCOMPARE(error.isEmpty(), accepted);
    }
};

// The test class is defined in a .cpp file, so moc's output is included below it. Without that
// include the members Q_OBJECT declares would have no definition at link time.
KRV_TEST_MAIN(TestDevCentralRules)
#include "test_devcentral_rules.moc"
