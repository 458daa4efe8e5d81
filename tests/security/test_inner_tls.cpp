/*
 * Runs a viewer and a host InnerTls against each other in memory and checks the handshake, desktop
 * records, markers and buffer limits. A typical test begins a pair, completes the handshake, sends
 * on one side, carries the bytes over with deliver and reads them with drain. Two kinds of refusal
 * are kept apart: a send that is turned down leaves the sender working, while a bad record ends
 * the receiver for good, as verifyDead spells out. Records that a sender would not produce go in
 * through writeRawForTesting, so that the receiver's own rules are reached.
 */
#include "security/inner_tls.h"

#include "input/remote_input.h"
#include "tests/security/inner_tls_pair.h"
#include "tests/support/test_environment.h"

#include <QtTest>

using krv::InnerTls;
using krv::test::desktopRecord;
using krv::test::InnerTlsConfig;
using krv::test::InnerTlsPair;
using krv::test::marker;

Q_DECLARE_METATYPE(krv::test::InnerTlsConfig)

namespace {

// Viewers may send this only when delta-v2 is on.
QByteArray const kKeyframe("KVG2R");
// Viewers may send this only with bit 2 of the rights set and input-v1 on.
QByteArray const kMove = krv::RemoteInput{krv::RemoteInput::PointerMove, 0, 100, 200}.pack();
// Ten bytes: the magic KVI1, then 07 and five zeros. It must be refused at both ends even where
// kMove passes.
QByteArray const kBadType = QByteArray("KVI1") + QByteArray::fromHex("070000000000");

// One distinct payload of `size` bytes per index.
QByteArray payloadOf(qsizetype size, int index)
{
    QByteArray bytes(size, '\0');
    // Byte i is (7 * i + 13 * index) mod 256, so index 1 starts 13, 20, 27. As 13 is odd, two
    // indexes less than 256 apart differ in every byte, and a swapped payload can't go unnoticed.
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + index * 13) & 0xFF);
    return bytes;
}

// Everything not named here keeps the InnerTlsConfig default. Tests pass the same values to both
// ends, as a difference would fail the handshake.
InnerTlsConfig sessionConfig(int rights, bool deltaV2, bool inputV1)
{
    InnerTlsConfig config;
    config.rights = rights;
    config.deltaV2 = deltaV2;
    config.inputV1 = inputV1;
    return config;
}

// A failed channel stays failed: it keeps a reason, has no bytes for the peer, and refuses to
// pump, feed or send. QVERIFY returns only from this helper, so after a failed check the calling
// test runs on.
void verifyDead(InnerTls& channel)
{
    QVERIFY(channel.failed());
    QVERIFY(!channel.ready());
    QVERIFY(!channel.failureReason().isEmpty());
    QVERIFY(channel.takeWire().isEmpty());
    QVERIFY(!channel.pump());
    QVERIFY(!channel.feed("x"));
    QVERIFY(!channel.sendDesktopChunk(kKeyframe, 3));
}

} // namespace

class InnerTlsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void beginRefusals_data();
    void beginRefusals();
    void handshakeAndRecords_data();
    void handshakeAndRecords();
    void firstViewerRecordRidesWithFinished();
    void recordSpanningTlsRecords();
    void identityMismatchFailsBothSides_data();
    void identityMismatchFailsBothSides();
    void senderRefusals_data();
    void senderRefusals();
    void backPressure();
    void receiverRules_data();
    void receiverRules();
    void markers_data();
    void markers();
    void feedLimits_data();
    void feedLimits();
};

void InnerTlsTest::beginRefusals_data()
{
    QTest::addColumn<InnerTlsConfig>("config");

    // Each row changes one field of a valid default config, so the refusal can only come from that
    // field.
    auto row = [](char const* name, auto change) {
        InnerTlsConfig config;
        change(config);
        QTest::newRow(name) << config;
    };
    row("31-byte key", [](InnerTlsConfig& c) { c.key.chop(1); });
    row("33-byte key", [](InnerTlsConfig& c) { c.key.append('k'); });
    row("viewer id zero", [](InnerTlsConfig& c) { c.idA = "000000000"; });
    row("8-digit host id", [](InnerTlsConfig& c) { c.idB = "98765432"; });
    // In many regular expressions $ also matches before a final newline, so a pattern check on the
    // ids or the session could let such a value through.
    row("host id with newline", [](InnerTlsConfig& c) { c.idB = "987654321\n"; });
    row("equal ids", [](InnerTlsConfig& c) { c.idB = c.idA; });
    row("upper-case session", [](InnerTlsConfig& c) { c.sessionId = c.sessionId.toUpper(); });
    row("session with newline", [](InnerTlsConfig& c) { c.sessionId += '\n'; });
    row("rights 0", [](InnerTlsConfig& c) { c.rights = 0; });
    // Bit 1 must be set, and 2 lacks it. The next row, 17 = 16 + 1, has it but adds a bit above
    // the four that the tests use (1, 2, 4 and 8).
    row("rights 2", [](InnerTlsConfig& c) { c.rights = 2; });
    row("rights 17", [](InnerTlsConfig& c) { c.rights = 17; });
    row("31-byte viewer pin", [](InnerTlsConfig& c) { c.pinA.chop(1); });
    row("33-byte host pin", [](InnerTlsConfig& c) { c.pinB.append('p'); });
    row("equal pins", [](InnerTlsConfig& c) { c.pinB = c.pinA; });
}

void InnerTlsTest::beginRefusals()
{
    QFETCH(InnerTlsConfig, config);

    InnerTls channel;
    // The second argument chooses the side: true for the viewer, false for the host as in
    // feedLimits.
    QVERIFY(!config.begin(channel, true));
    // A refused begin is not a failure of the channel. It stays as if unused, and pump() returns
    // false because there is no handshake to move on.
    QVERIFY(!channel.failed());
    QVERIFY(!channel.pump());
    // Nothing was set up, so a proper begin still works, and only once.
    QVERIFY(InnerTlsConfig().begin(channel, true));
    QVERIFY(!InnerTlsConfig().begin(channel, true));
}

void InnerTlsTest::handshakeAndRecords_data()
{
    QTest::addColumn<bool>("byteAtATime");
    QTest::newRow("whole messages") << false;
    QTest::newRow("one byte at a time") << true;
}

void InnerTlsTest::handshakeAndRecords()
{
    QFETCH(bool, byteAtATime);

    InnerTlsPair pair;
    QVERIFY(pair.begin());
    // Sending before the handshake is refused but must do no harm, as the same pair goes on to
    // complete it.
    QVERIFY(!pair.viewer.sendDesktopChunk(kKeyframe, 3));
    QVERIFY(pair.handshake(byteAtATime));
    for (InnerTls* side : {&pair.viewer, &pair.host}) {
        QCOMPARE(side->protocolVersion(), QStringLiteral("TLSv1.3"));
        QCOMPARE(side->cipherSuite(), QStringLiteral("TLS1-3-AES-128-GCM-SHA256"));
    }

    // Host to viewer: the smallest and largest payloads with every fragment flag, in order.
    QList<std::pair<QByteArray, int>> sent;
    for (int i = 0; i < 6; ++i) {
        // Even turns send 1 byte and odd turns 8192, the two ends of the allowed range, and i % 4
        // gives the flags 0, 1, 2, 3, 0, 1. Delivering in each turn keeps the host's unsent output
        // small.
        sent.append({payloadOf(i % 2 == 0 ? 1 : 8192, i), i % 4});
        QVERIFY(pair.host.sendDesktopChunk(sent.last().first, sent.last().second));
        InnerTlsPair::deliver(pair.host, pair.viewer, byteAtATime);
    }
    // Nothing was read in between, so the viewer must queue all six records and keep their order,
    // bounds and flags.
    QCOMPARE(InnerTlsPair::drain(pair.viewer), sent);

    // Viewer to host: keyframe requests and input records.
    QList<std::pair<QByteArray, int>> requests;
    for (int i = 0; i < 4; ++i) {
        // A viewer has to use flags 3, so only the payload varies here. All four are sent before
        // one delivery.
        requests.append({i % 2 == 0 ? kKeyframe : kMove, 3});
        QVERIFY(pair.viewer.sendDesktopChunk(requests.last().first, 3));
    }
    InnerTlsPair::deliver(pair.viewer, pair.host, byteAtATime);
    QCOMPARE(InnerTlsPair::drain(pair.host), requests);
    QVERIFY(pair.viewer.ready() && pair.host.ready());
}

// In TLS 1.3 the client is done as soon as it has the server's Finished, and may send data right
// behind its own. The host therefore has to finish the handshake and read a record from the same
// input.
void InnerTlsTest::firstViewerRecordRidesWithFinished()
{
    InnerTlsPair pair;
    QVERIFY(pair.begin());
    // The viewer speaks first; pump() produces its opening handshake message.
    QVERIFY(pair.viewer.pump());
    InnerTlsPair::deliver(pair.viewer, pair.host, false);
    InnerTlsPair::deliver(pair.host, pair.viewer, false);
    QVERIFY(pair.viewer.ready());
    // The host still waits for the viewer's Finished, which the viewer has made but not yet
    // delivered.
    QVERIFY(!pair.host.ready());
    // The viewer's Finished and its first record reach the host in one carrier message.
    QVERIFY(pair.viewer.sendDesktopChunk(kKeyframe, 3));
    InnerTlsPair::deliver(pair.viewer, pair.host, false);
    QVERIFY(pair.host.ready());
    QCOMPARE(InnerTlsPair::drain(pair.host), (QList<std::pair<QByteArray, int>>{{kKeyframe, 3}}));
}

// A desktop record need not match a TLS record. The receiver has to collect the parts and hand out
// nothing until the last has arrived.
void InnerTlsTest::recordSpanningTlsRecords()
{
    InnerTlsPair pair;
    QVERIFY(pair.begin());
    QVERIFY(pair.handshake());
    QByteArray const payload = payloadOf(300, 4);
    QByteArray const record = desktopRecord(2, 1, payload);
    QByteArray received;
    int flags = -1;
    // Part of the header, the rest of it with some payload, then the remaining payload.
    for (auto [offset, length] : {std::pair{0, 7}, std::pair{7, 100}}) {
        QVERIFY(pair.host.writeRawForTesting(record.mid(offset, length)));
        InnerTlsPair::deliver(pair.host, pair.viewer, false);
        // False means both "not complete yet" and "failed", so ready() is needed to tell them
        // apart.
        QVERIFY(!pair.viewer.receiveDesktopChunk(received, flags));
        QVERIFY(pair.viewer.ready());
    }
    // The first two parts covered 7 + 100 bytes, so the rest starts at 107.
    QVERIFY(pair.host.writeRawForTesting(record.mid(107)));
    InnerTlsPair::deliver(pair.host, pair.viewer, false);
    QVERIFY(pair.viewer.receiveDesktopChunk(received, flags));
    QCOMPARE(received, payload);
    QCOMPARE(flags, 2);
    // The real sender continues with sequence 1 of its own, which the viewer has already seen.
    QVERIFY(pair.host.sendDesktopChunk(payload, 3));
    InnerTlsPair::deliver(pair.host, pair.viewer, false);
    QVERIFY(!pair.viewer.receiveDesktopChunk(received, flags));
    verifyDead(pair.viewer);
}

// Only the host's config changes, the viewer keeps the default. Both ends must agree on every
// field listed here, or neither gets a channel.
void InnerTlsTest::identityMismatchFailsBothSides_data()
{
    QTest::addColumn<InnerTlsConfig>("hostConfig");

    auto row = [](char const* name, auto change) {
        InnerTlsConfig config;
        change(config);
        QTest::newRow(name) << config;
    };
    row("rights", [](InnerTlsConfig& c) { c.rights = 1; });
    row("desktop-v1", [](InnerTlsConfig& c) { c.desktop = false; });
    row("delta-v1", [](InnerTlsConfig& c) { c.deltaV1 = false; });
    row("delta-v2", [](InnerTlsConfig& c) { c.deltaV2 = false; });
    // This one is switched on, since it is off by default, unlike the capabilities around it.
    row("h264-v1", [](InnerTlsConfig& c) { c.h264V1 = true; });
    row("input-v1", [](InnerTlsConfig& c) { c.inputV1 = false; });
    // Swapped values are each valid on their own, so begin accepts them and the difference shows
    // only in the handshake.
    row("pins swapped", [](InnerTlsConfig& c) { std::swap(c.pinA, c.pinB); });
    row("ids swapped", [](InnerTlsConfig& c) { std::swap(c.idA, c.idB); });
    row("another session", [](InnerTlsConfig& c) { c.sessionId = QString(32, 'e'); });
    row("another key", [](InnerTlsConfig& c) { c.key = QByteArray(32, '\x5B'); });
}

void InnerTlsTest::identityMismatchFailsBothSides()
{
    QFETCH(InnerTlsConfig, hostConfig);

    InnerTlsPair pair;
    // Each side can judge only its own config, so begin must succeed even though the two differ.
    QVERIFY(pair.begin({}, hostConfig));
    QVERIFY(!pair.handshake());
    verifyDead(pair.host);
    // Both ends must be dead, not only the one that notices first, so neither is left believing in
    // a working channel.
    verifyDead(pair.viewer);
}

// Each row pairs a payload that must be refused with one that the same side may send under the
// same config. The second shows that the refusal concerned the record and not the channel.
void InnerTlsTest::senderRefusals_data()
{
    QTest::addColumn<int>("rights");
    QTest::addColumn<bool>("deltaV2");
    QTest::addColumn<bool>("inputV1");
    QTest::addColumn<bool>("fromViewer");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("flags");
    QTest::addColumn<QByteArray>("allowed"); // a payload the same side may send

    QTest::newRow("viewer flags 0") << 3 << true << true << true << kKeyframe << 0 << kMove;
    QTest::newRow("viewer flags 1") << 3 << true << true << true << kKeyframe << 1 << kMove;
    QTest::newRow("viewer flags 2") << 3 << true << true << true << kMove << 2 << kKeyframe;
    QTest::newRow("KVG2R without delta-v2") << 3 << false << true << true << kKeyframe << 3 << kMove;
    QTest::newRow("invalid KVI1") << 3 << true << true << true << kBadType << 3 << kKeyframe;
    // Rights 5 is 4 + 1, so bit 2 is missing; the other rows use 3 = 2 + 1.
    QTest::newRow("input without rights bit 2") << 5 << true << true << true << kMove << 3 << kKeyframe;
    QTest::newRow("input with input-v1 off") << 3 << true << false << true << kMove << 3 << kKeyframe;
    QTest::newRow("viewer desktop payload") << 3 << true << true << true << payloadOf(100, 1) << 3 << kKeyframe;
    // One byte over the limit is refused and exactly 8192 goes through.
    QTest::newRow("host 8193 bytes") << 3 << true << true << false << payloadOf(8193, 2) << 3 << payloadOf(8192, 3);
    QTest::newRow("host empty payload") << 3 << true << true << false << QByteArray() << 3 << payloadOf(1, 4);
    // Flags run from 0 to 3. The same payload is allowed afterwards with flags 3, so only the
    // flags can be at fault.
    QTest::newRow("host flags 4") << 3 << true << true << false << payloadOf(10, 5) << 4 << payloadOf(10, 5);
    QTest::newRow("host flags -1") << 3 << true << true << false << payloadOf(10, 6) << -1 << payloadOf(10, 6);
}

void InnerTlsTest::senderRefusals()
{
    QFETCH(int, rights);
    QFETCH(bool, deltaV2);
    QFETCH(bool, inputV1);
    QFETCH(bool, fromViewer);
    QFETCH(QByteArray, payload);
    QFETCH(int, flags);
    QFETCH(QByteArray, allowed);

    InnerTlsPair pair;
    QVERIFY(pair.begin(sessionConfig(rights, deltaV2, inputV1), sessionConfig(rights, deltaV2, inputV1)));
    QVERIFY(pair.handshake());
    InnerTls& sender = fromViewer ? pair.viewer : pair.host;
    InnerTls& receiver = fromViewer ? pair.host : pair.viewer;

    QVERIFY(!sender.sendDesktopChunk(payload, flags));
    QVERIFY(!sender.failed());
    // The refusal must come before anything is encrypted, as even a part of a record on the wire
    // would upset the receiver.
    QVERIFY(sender.takeWire().isEmpty());

    // The refusal used no sequence number: the next record is the receiver's first.
    QVERIFY(sender.sendDesktopChunk(allowed, 3));
    InnerTlsPair::deliver(sender, receiver, false);
    QCOMPARE(InnerTlsPair::drain(receiver), (QList<std::pair<QByteArray, int>>{{allowed, 3}}));
    QVERIFY(receiver.ready());
}

void InnerTlsTest::backPressure()
{
    InnerTlsPair pair;
    QVERIFY(pair.begin());
    QVERIFY(pair.handshake());

    QByteArray const frame = payloadOf(8192, 9);
    int accepted = 0;
    // Nothing takes the output during this loop, so it piles up until the host declines another
    // record.
    while (pair.host.sendDesktopChunk(frame, 3))
        ++accepted;
    // A full buffer is a pause and not a failure; the caller can try the frame again later.
    QVERIFY(!pair.host.failed());
    QByteArray const wire = pair.host.takeWire();
    // Output above the limit shows that the last accepted record was allowed to cross it. It must
    // still stay within kBufferLimit, so the gap between the two has to hold that record with its
    // overhead.
    QVERIFY(wire.size() > InnerTls::kSendPendingLimit);
    QVERIFY(wire.size() <= InnerTls::kBufferLimit);
    // Six frames are 49152 bytes of payload that must fit before the host says no.
    QVERIFY(accepted >= 6);

    // The viewer gets the whole backlog in a single feed, so what a sender may pile up must not
    // exceed what a receiver takes.
    QVERIFY(pair.viewer.feed(wire));
    QCOMPARE(InnerTlsPair::drain(pair.viewer).size(), accepted);
    // With the buffer taken the host sends again, continuing the sequence.
    QVERIFY(pair.host.sendDesktopChunk(frame, 1));
    InnerTlsPair::deliver(pair.host, pair.viewer, false);
    QCOMPARE(InnerTlsPair::drain(pair.viewer), (QList<std::pair<QByteArray, int>>{{frame, 1}}));
}

// The arguments of desktopRecord are flags, sequence, payload and, where given, a length to
// announce in place of the real one. That allows a header to promise bytes that never come.
void InnerTlsTest::receiverRules_data()
{
    QTest::addColumn<bool>("fromViewer");
    QTest::addColumn<int>("rights");
    QTest::addColumn<bool>("deltaV2");
    QTest::addColumn<bool>("inputV1");
    QTest::addColumn<QList<QByteArray>>("records");
    // Counts the records handed out before any failure, so a row can deliver 1 and still fail.
    QTest::addColumn<int>("delivered");
    QTest::addColumn<bool>("fails");

    using Records = QList<QByteArray>;
    QTest::newRow("keyframe request") << true << 3 << true << true << Records{desktopRecord(3, 1, kKeyframe)} << 1
                                      << false;
    QTest::newRow("input record") << true << 3 << true << true << Records{desktopRecord(3, 1, kMove)} << 1 << false;
    QTest::newRow("viewer flags 1") << true << 3 << true << true << Records{desktopRecord(1, 1, kKeyframe)} << 0
                                    << true;
    QTest::newRow("input while input-v1 off")
        << true << 3 << true << false << Records{desktopRecord(3, 1, kMove)} << 0 << true;
    // Rights 1 lacks bit 2, so input is refused although input-v1 is on.
    QTest::newRow("input without control right")
        << true << 1 << true << true << Records{desktopRecord(3, 1, kMove)} << 0 << true;
    QTest::newRow("invalid input type") << true << 3 << true << true << Records{desktopRecord(3, 1, kBadType)} << 0
                                        << true;
    QTest::newRow("keyframe request without delta-v2")
        << true << 3 << false << true << Records{desktopRecord(3, 1, kKeyframe)} << 0 << true;
    // As long as KVG2R but with another last letter: length alone must not make it a keyframe
    // request.
    QTest::newRow("other 5-byte payload") << true << 3 << true << true << Records{desktopRecord(3, 1, "KVG2X")} << 0
                                          << true;
    // Only the header arrives: the host must refuse it without waiting for the payload.
    QTest::newRow("header announcing 8192 at the host")
        << true << 3 << true << true << Records{desktopRecord(3, 1, {}, 8192)} << 0 << true;
    QTest::newRow("viewer wrong magic")
        << true << 3 << true << true << Records{desktopRecord(3, 1, kKeyframe).replace(0, 4, "KVF2")} << 0 << true;
    // Numbering starts at 1, and each record must carry exactly the next number. The rows below
    // try a repeat, 1 then 1, and a gap, 1 then 3.
    QTest::newRow("sequence 2 first") << true << 3 << true << true << Records{desktopRecord(3, 2, kKeyframe)} << 0
                                      << true;
    QTest::newRow("repeated sequence")
        << true << 3 << true << true << Records{desktopRecord(3, 1, kKeyframe), desktopRecord(3, 1, kKeyframe)} << 1
        << true;
    QTest::newRow("sequence gap") << true << 3 << true << true
                                  << Records{desktopRecord(3, 1, kMove), desktopRecord(3, 3, kMove)} << 1 << true;

    // The host may use flags 0 and any bytes as payload, unlike the viewer.
    QTest::newRow("host 8192 bytes") << false << 3 << true << true << Records{desktopRecord(0, 1, payloadOf(8192, 1))}
                                     << 1 << false;
    QTest::newRow("host length 0") << false << 3 << true << true << Records{desktopRecord(3, 1, {})} << 0 << true;
    // No payload follows, so the length must be refused from the header alone.
    QTest::newRow("host announcing 8193")
        << false << 3 << true << true << Records{desktopRecord(3, 1, {}, 8193)} << 0 << true;
    QTest::newRow("host flags 4") << false << 3 << true << true << Records{desktopRecord(4, 1, payloadOf(3, 1))} << 0
                                  << true;
    QTest::newRow("host sequence 0") << false << 3 << true << true << Records{desktopRecord(3, 0, payloadOf(3, 1))}
                                     << 0 << true;
    // The payloads differ, so it is the repeated number that is refused and not a repeated
    // content.
    QTest::newRow("host repeated sequence")
        << false << 3 << true << true
        << Records{desktopRecord(3, 1, payloadOf(3, 1)), desktopRecord(3, 1, payloadOf(3, 2))} << 1 << true;
}

void InnerTlsTest::receiverRules()
{
    QFETCH(bool, fromViewer);
    QFETCH(int, rights);
    QFETCH(bool, deltaV2);
    QFETCH(bool, inputV1);
    QFETCH(QList<QByteArray>, records);
    QFETCH(int, delivered);
    QFETCH(bool, fails);

    InnerTlsPair pair;
    QVERIFY(pair.begin(sessionConfig(rights, deltaV2, inputV1), sessionConfig(rights, deltaV2, inputV1)));
    QVERIFY(pair.handshake());
    InnerTls& sender = fromViewer ? pair.viewer : pair.host;
    InnerTls& receiver = fromViewer ? pair.host : pair.viewer;

    // The raw write skips the sender's checks and adds nothing to its own sequence count, so the
    // record alone decides what the receiver sees.
    for (QByteArray const& record : records)
        QVERIFY(sender.writeRawForTesting(record));
    InnerTlsPair::deliver(sender, receiver, false);
    // Good records ahead of a bad one must still come out, so the count is taken before the
    // receiver is checked for failure.
    QCOMPARE(InnerTlsPair::drain(receiver).size(), delivered);
    if (fails)
        verifyDead(receiver);
    else
        QVERIFY(receiver.ready());
}

// The accepted kinds are single bits that match the rights: kind 2 needs bit 2, kind 4 bit 4 and
// kind 8 bit 8. Direction counts as well: kind 1 goes only to the viewer, kind 2 only to the host,
// and kind 4 both ways.
void InnerTlsTest::markers_data()
{
    QTest::addColumn<bool>("fromViewer");
    QTest::addColumn<int>("rights");
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("kind 1 to the viewer") << false << 1 << marker(1, 1) << true;
    // Rights 15 has all four bits, so only the direction can be the reason here.
    QTest::newRow("kind 1 to the host") << true << 15 << marker(1, 1) << false;
    QTest::newRow("kind 2 to the host") << true << 3 << marker(2, 1) << true;
    QTest::newRow("kind 2 without control right") << true << 1 << marker(2, 1) << false;
    QTest::newRow("kind 2 to the viewer") << false << 3 << marker(2, 1) << false;
    QTest::newRow("kind 4 to the viewer") << false << 5 << marker(4, 1) << true;
    QTest::newRow("kind 4 to the host") << true << 5 << marker(4, 1) << true;
    // Rights 3 is 1 + 2 and lacks bit 4. In the same way rights 7 in the files row is 1 + 2 + 4
    // and lacks bit 8.
    QTest::newRow("kind 4 without clipboard right") << false << 3 << marker(4, 1) << false;
    QTest::newRow("kind 8 to the host") << true << 9 << marker(8, 1) << true;
    QTest::newRow("kind 8 without files right") << true << 7 << marker(8, 1) << false;
    // 3 is 1 + 2 and full rights are given, so a combination of kinds is refused for itself.
    QTest::newRow("kind 3") << false << 15 << marker(3, 1) << false;
    QTest::newRow("kind 0") << true << 15 << marker(0, 1) << false;
    QTest::newRow("sequence 2 first") << false << 1 << marker(1, 2) << false;
    QTest::newRow("wrong magic") << false << 1 << marker(1, 1, "KVS5") << false;
}

void InnerTlsTest::markers()
{
    QFETCH(bool, fromViewer);
    QFETCH(int, rights);
    QFETCH(QByteArray, record);
    QFETCH(bool, accepted);

    InnerTlsConfig config;
    // Set in the one config that both ends use, because a difference in this field would fail the
    // handshake.
    config.desktop = false;
    config.rights = rights;
    InnerTlsPair pair;
    QVERIFY(pair.begin(config, config));
    QVERIFY(pair.handshake());
    InnerTls& sender = fromViewer ? pair.viewer : pair.host;
    InnerTls& receiver = fromViewer ? pair.host : pair.viewer;
    // Desktop records are off both ways.
    QVERIFY(!sender.sendDesktopChunk(kKeyframe, 3));
    QByteArray payload;
    int flags = 0;
    // Asking for a desktop record here gives false without harming the channel, so a caller may
    // poll for it.
    QVERIFY(!receiver.receiveDesktopChunk(payload, flags));
    QVERIFY(!receiver.failed());

    int kind = -1;
    unsigned int sequence = 0;
    // With nothing received yet, false is no failure; the marker sent below must still be taken.
    QVERIFY(!receiver.receiveMarker(kind, sequence));
    QVERIFY(sender.writeRawForTesting(record));
    InnerTlsPair::deliver(sender, receiver, false);
    QCOMPARE(receiver.receiveMarker(kind, sequence), accepted);
    if (!accepted) {
        verifyDead(receiver);
        // A dead receiver takes nothing more, so the second marker makes sense only after an
        // accepted one.
        return;
    }
    // The kind is the byte after the four-byte magic. The cast to quint8 keeps it from turning
    // negative where char is signed.
    QCOMPARE(kind, int(quint8(record[4])));
    QCOMPARE(sequence, 1u);
    // The next marker must carry sequence 2.
    QVERIFY(sender.writeRawForTesting(record));
    InnerTlsPair::deliver(sender, receiver, false);
    QVERIFY(!receiver.receiveMarker(kind, sequence));
    verifyDead(receiver);
}

// The limit is on the bytes waiting, not on one call: 40000 + 25536 is exactly 65536 and passes,
// and one more byte fails.
void InnerTlsTest::feedLimits_data()
{
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<bool>("fails");

    // An empty message counts as an error and ends the channel; it is not ignored.
    QTest::newRow("empty") << QList<int>{0} << true;
    QTest::newRow("65537 at once") << QList<int>{65537} << true;
    QTest::newRow("one byte past 65536 pending") << QList<int>{40000, 25536, 1} << true;
    QTest::newRow("65536 pending") << QList<int>{40000, 25536} << false;
}

void InnerTlsTest::feedLimits()
{
    QFETCH(QList<int>, sizes);
    QFETCH(bool, fails);

    InnerTlsConfig config;
    InnerTls host;
    QVERIFY(config.begin(host, false));
    // Only the last chunk of a failing row may be refused: for 40000, 25536, 1 the expected
    // results are true, true, false. The test makes no pump() call, so the chunks stay pending and
    // add up.
    for (int i = 0; i < sizes.size(); ++i)
        QCOMPARE(host.feed(QByteArray(sizes[i], '\x16')), !(fails && i == sizes.size() - 1));
    if (fails)
        verifyDead(host);
    else
        QVERIFY(!host.failed());
}

KRV_TEST_MAIN(InnerTlsTest)
#include "test_inner_tls.moc"
