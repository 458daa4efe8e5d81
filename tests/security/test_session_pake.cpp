/*
 * Plays both ends of a password-based key exchange, with the Exchange helper holding a viewer and
 * a host and passing their messages. The order is begin, round one, round two, the viewer's tag,
 * the host's tag, and then one transport key per side. Two kinds of refusal are kept apart
 * throughout. A call at the wrong time or with an unsuitable size or argument changes nothing,
 * whereas altered message content, a wrong tag or unacceptable rights in begin() end the object
 * for good.
 */
#include "security/session_pake.h"

#include "tests/security/session_pake_exchange.h"
#include "tests/support/test_environment.h"

#include <QtTest>

using krv::SessionPake;
using krv::test::Exchange;
using krv::test::Inputs;

namespace {

// 32 lower-case hex digits. The letters matter, since the upper-case row in beginRefusals_data()
// relies on toUpper() changing the text.
QString const kSession = QStringLiteral("0123456789abcdef0123456789abcdef");
QString const kViewerId = QStringLiteral("123456789");
QString const kHostId = QStringLiteral("987654321");
// Two different values of exactly 32 bytes; equal pins or another length would be refused by
// takeTransportKey().
QByteArray const kPinA(32, '\xA1');
QByteArray const kPinB(32, '\xB2');

// Expects a dead object to answer every step with false or an empty array. The pins and rights
// passed here have an acceptable form, so the refusal comes from the object's state. A failed
// check returns from this helper alone, though the test still counts as failed.
void verifyAllRefused(SessionPake& pake)
{
    QVERIFY(pake.roundOne().isEmpty());
    QVERIFY(!pake.readOne(QByteArray(100, 'x')));
    QVERIFY(pake.roundTwo().isEmpty());
    QVERIFY(!pake.readTwo(QByteArray(100, 'x')));
    QVERIFY(pake.confirmation().isEmpty());
    QVERIFY(!pake.verify(QByteArray(32, 'x')));
    QVERIFY(pake.takeTransportKey(1, kPinA, kPinB).isEmpty());
}

} // namespace

class SessionPakeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void beginRefusals_data();
    void beginRefusals();
    void matchingInputsGiveEqualKeys();
    void mismatchFailsTheReceiver_data();
    void mismatchFailsTheReceiver();
    void pinOrderChangesTheKey();
    void orderPreconditions();
    void messageSizes_data();
    void messageSizes();
    void transportKeyRefusals_data();
    void transportKeyRefusals();
    void transportKeyOnlyOnce();
    void unboundRightsNeverGiveAKey();
};

// The last column tells whether begin() got far enough to create state before it refused.
// Password, session and ids are turned down earlier than that, rights later.
void SessionPakeTest::beginRefusals_data()
{
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QString>("session");
    QTest::addColumn<QString>("idA");
    QTest::addColumn<QString>("idB");
    QTest::addColumn<int>("rights");
    QTest::addColumn<bool>("stateCreated");

    QByteArray const password("pw");
    QTest::newRow("empty password") << QByteArray() << kSession << kViewerId << kHostId << 3 << false;
    QTest::newRow("257-byte password") << QByteArray(257, 'p') << kSession << kViewerId << kHostId << 3 << false;
    QTest::newRow("equal ids") << password << kSession << kViewerId << kViewerId << 3 << false;
    QTest::newRow("viewer id zero") << password << kSession << "000000000" << kHostId << 3 << false;
    QTest::newRow("host id zero") << password << kSession << kViewerId << "000000000" << 3 << false;
    QTest::newRow("8-digit id") << password << kSession << "12345678" << kHostId << 3 << false;
    QTest::newRow("id with newline") << password << kSession << kViewerId << "987654321\n" << 3 << false;
    QTest::newRow("upper-case session") << password << kSession.toUpper() << kViewerId << kHostId << 3 << false;
    QTest::newRow("session with newline") << password << kSession + '\n' << kViewerId << kHostId << 3 << false;
    // Rights 2 and 16 are even, so they lack the lowest bit. 17 is odd but above 15, and -1 is odd
    // but negative. Zero is missing here because begin() accepts it, as
    // unboundRightsNeverGiveAKey() shows.
    QTest::newRow("rights 2") << password << kSession << kViewerId << kHostId << 2 << true;
    QTest::newRow("rights 16") << password << kSession << kViewerId << kHostId << 16 << true;
    QTest::newRow("rights 17") << password << kSession << kViewerId << kHostId << 17 << true;
    QTest::newRow("rights -1") << password << kSession << kViewerId << kHostId << -1 << true;
}

// Calls begin() twice on one object, first with the row's inputs and then with good ones. After an
// empty password the second call succeeds and round one yields a message; after rights 2 it fails
// and every later step is refused.
void SessionPakeTest::beginRefusals()
{
    QFETCH(QByteArray, password);
    QFETCH(QString, session);
    QFETCH(QString, idA);
    QFETCH(QString, idB);
    QFETCH(int, rights);
    QFETCH(bool, stateCreated);

    SessionPake pake;
    QVERIFY(!pake.begin(true, password, session, idA, idB, rights));
    // Without state a valid begin still works; with state the object is dead for good.
    QCOMPARE(pake.begin(true, "pw", kSession, kViewerId, kHostId, 3), !stateCreated);
    if (stateCreated)
        verifyAllRefused(pake);
    else
        QVERIFY(!pake.roundOne().isEmpty());
}

void SessionPakeTest::matchingInputsGiveEqualKeys()
{
    Exchange exchange;
    QVERIFY(exchange.run());
    // The reading side refuses anything above this size, so a longer message of one's own could
    // not be delivered.
    for (QByteArray const* message : {&exchange.a1, &exchange.b1, &exchange.a2, &exchange.b2})
        QVERIFY(message->size() <= SessionPake::kMaxMessageSize);
    QCOMPARE(exchange.ac.size(), SessionPake::kTagSize);
    // The two tags differ although both sides share the same secret, so a side's own tag sent back
    // to it is not the one it waits for.
    QVERIFY(exchange.ac != exchange.bc);

    // Both sides pass the same rights and the pins in the same order; with either changed the keys
    // would differ, as pinOrderChangesTheKey() shows.
    QByteArray const viewerKey = exchange.viewer.takeTransportKey(3, kPinA, kPinB);
    QByteArray const hostKey = exchange.host.takeTransportKey(3, kPinA, kPinB);
    QCOMPARE(viewerKey.size(), SessionPake::kTransportKeySize);
    QCOMPARE(viewerKey, hostKey);

    // A second exchange with the same inputs has fresh randomness and so another key.
    Exchange again;
    QVERIFY(again.run());
    QVERIFY(again.viewer.takeTransportKey(3, kPinA, kPinB) != viewerKey);
}

// The viewer keeps the default inputs, and each row changes one thing for the host.
void SessionPakeTest::mismatchFailsTheReceiver_data()
{
    QTest::addColumn<QByteArray>("hostPassword");
    QTest::addColumn<QString>("hostSession");
    QTest::addColumn<QString>("hostIdA");
    QTest::addColumn<QString>("hostIdB");
    QTest::addColumn<int>("hostRights");

    Inputs const same;
    QTest::newRow("wrong password") << QByteArray("correct horse battery!") << same.session << same.idA << same.idB
                                    << 3;
    QTest::newRow("rights 1 against 3") << same.password << same.session << same.idA << same.idB << 1;
    QTest::newRow("rights 0 against 3") << same.password << same.session << same.idA << same.idB << 0;
    QTest::newRow("another session") << same.password << QString(32, 'f') << same.idA << same.idB << 3;
    // Both sides must name the viewer's id first. A host that puts its own id first describes a
    // different session.
    QTest::newRow("ids in host order") << same.password << same.session << same.idB << same.idA << 3;
}

// Differing inputs do not disturb the two rounds, which run to their end. The difference first
// shows when the host checks the viewer's tag, so a finished round two proves nothing about the
// password.
void SessionPakeTest::mismatchFailsTheReceiver()
{
    QFETCH(QByteArray, hostPassword);
    QFETCH(QString, hostSession);
    QFETCH(QString, hostIdA);
    QFETCH(QString, hostIdB);
    QFETCH(int, hostRights);

    Exchange exchange;
    Inputs host;
    host.password = hostPassword;
    host.session = hostSession;
    host.idA = hostIdA;
    host.idB = hostIdB;
    host.rights = hostRights;
    QVERIFY(exchange.begin({}, host));
    QVERIFY(exchange.rounds());

    QByteArray const ac = exchange.viewer.confirmation();
    QCOMPARE(ac.size(), SessionPake::kTagSize);
    // Checked just before verify(), to show that it is the wrong tag that ends the host's object.
    QVERIFY(!exchange.host.failed());
    QVERIFY(!exchange.host.verify(ac));
    QVERIFY(exchange.host.failed());
    verifyAllRefused(exchange.host);
}

// Neither side notices a swapped pin order or differing rights at this point: both calls succeed
// and return 32 bytes, but the keys are not equal.
void SessionPakeTest::pinOrderChangesTheKey()
{
    Exchange exchange;
    QVERIFY(exchange.run());
    QByteArray const viewerKey = exchange.viewer.takeTransportKey(3, kPinA, kPinB);
    QByteArray const hostKey = exchange.host.takeTransportKey(3, kPinB, kPinA);
    QCOMPARE(viewerKey.size(), 32);
    QCOMPARE(hostKey.size(), 32);
    QVERIFY(viewerKey != hostKey);

    Exchange rights;
    QVERIFY(rights.run());
    // Both sides began with 3, and 1 is a permitted subset of it, so the host does get a key. It
    // differs because the agreed rights go into it.
    QVERIFY(rights.viewer.takeTransportKey(3, kPinA, kPinB) != rights.host.takeTransportKey(1, kPinA, kPinB));
}

// Mixes untimely calls into one exchange and then completes it. That the keys agree at the end
// shows that none of those calls disturbed the state.
void SessionPakeTest::orderPreconditions()
{
    Exchange exchange;
    QVERIFY(exchange.begin());
    // Round two before both round ones, and reading a round two early.
    QVERIFY(exchange.viewer.roundTwo().isEmpty());
    // Refused for coming too early and not for its content. Altered content at the right moment
    // would end the object, while the viewer has to go on here.
    QVERIFY(!exchange.viewer.readTwo(QByteArray(165, 'x')));
    exchange.a1 = exchange.viewer.roundOne();
    // A message is produced once; asking again gives nothing, and the caller must have kept the
    // first one.
    QVERIFY(exchange.viewer.roundOne().isEmpty());
    QVERIFY(exchange.host.readOne(exchange.a1));
    QVERIFY(!exchange.host.readOne(exchange.a1));
    // The host has read round one but not yet sent its own, and round two needs both.
    QVERIFY(exchange.host.roundTwo().isEmpty());
    exchange.b1 = exchange.host.roundOne();
    QVERIFY(exchange.viewer.readOne(exchange.b1));
    // Tags before both round twos.
    QVERIFY(exchange.viewer.confirmation().isEmpty());
    exchange.a2 = exchange.viewer.roundTwo();
    QVERIFY(exchange.viewer.roundTwo().isEmpty());
    QVERIFY(exchange.host.readTwo(exchange.a2));
    exchange.b2 = exchange.host.roundTwo();
    QVERIFY(exchange.viewer.readTwo(exchange.b2));
    QVERIFY(!exchange.viewer.readTwo(exchange.b2));

    // The receiver tags only after verifying; the initiator verifies only after tagging.
    QVERIFY(exchange.host.confirmation().isEmpty());
    // The viewer has not sent its tag yet, so this one is not examined. Had it been, a wrong tag
    // would have made failed() true below.
    QVERIFY(!exchange.viewer.verify(QByteArray(32, 'x')));
    QVERIFY(!exchange.host.failed());
    QVERIFY(!exchange.viewer.failed());
    // Both rounds are complete, but no key is given out before the tags have been checked.
    QVERIFY(exchange.viewer.takeTransportKey(3, kPinA, kPinB).isEmpty());

    QVERIFY(exchange.confirm());
    QVERIFY(exchange.viewer.confirmation().isEmpty());
    // Even the correct tag is accepted once. The repetition returns false without harming the
    // finished exchange.
    QVERIFY(!exchange.host.verify(exchange.ac));
    QVERIFY(!exchange.host.failed());
    QCOMPARE(exchange.viewer.takeTransportKey(3, kPinA, kPinB), exchange.host.takeTransportKey(3, kPinA, kPinB));
}

void SessionPakeTest::messageSizes_data()
{
    QTest::addColumn<int>("step"); // 1: a1 at the host, 2: b1 at the viewer, 3: a2 at the host, 4: b2 at the viewer

    for (int step = 1; step <= 4; ++step)
        QTest::addRow("step %d", step) << step;
}

// Brings an exchange up to the chosen step and then offers the reader an empty, an oversized, an
// altered and finally the genuine message. The order matters: the first two must leave the reader
// alive, or the altered one would prove nothing.
void SessionPakeTest::messageSizes()
{
    QFETCH(int, step);

    Exchange exchange;
    QVERIFY(exchange.begin());
    // Odd steps carry a message from viewer to host, even steps one from host to viewer.
    SessionPake& reader = step % 2 == 1 ? exchange.host : exchange.viewer;
    auto const read = [&](QByteArray const& message) {
        return step <= 2 ? reader.readOne(message) : reader.readTwo(message);
    };
    QByteArray message;
    // Play every step before the tested one.
    for (int done = 1; done <= step; ++done) {
        SessionPake& writer = done % 2 == 1 ? exchange.viewer : exchange.host;
        SessionPake& peer = done % 2 == 1 ? exchange.host : exchange.viewer;
        message = done <= 2 ? writer.roundOne() : writer.roundTwo();
        QVERIFY(!message.isEmpty());
        if (done < step)
            QVERIFY(done <= 2 ? peer.readOne(message) : peer.readTwo(message));
    }

    QVERIFY(!read(QByteArray()));
    QVERIFY(!read(QByteArray(SessionPake::kMaxMessageSize + 1, '\x04')));
    QVERIFY(!reader.failed());

    QByteArray tampered = message;
    // Flips one bit in the middle and keeps the length, so the size check passes and the content
    // has to give it away.
    tampered[tampered.size() / 2] = char(tampered[tampered.size() / 2] ^ 0x01);
    QVERIFY(!read(tampered));
    QVERIFY(reader.failed());
    // The untouched message comes too late: after a failed read the object cannot be rescued.
    QVERIFY(!read(message));
    verifyAllRefused(reader);
}

// Agreed rights must be odd and contain no bit that was absent at begin. 5 is 0101 and fits into
// 15, 1111. 3 is 0011 and does not fit into 5, because its second bit is missing there. 2 fits
// into 3 but is even, and 17 has a bit outside 15.
void SessionPakeTest::transportKeyRefusals_data()
{
    QTest::addColumn<int>("begunRights");
    QTest::addColumn<int>("agreedRights");
    QTest::addColumn<QByteArray>("pinA");
    QTest::addColumn<QByteArray>("pinB");
    QTest::addColumn<bool>("handedOut");

    QTest::newRow("equal rights") << 3 << 3 << kPinA << kPinB << true;
    QTest::newRow("subset of the begun rights") << 15 << 5 << kPinA << kPinB << true;
    QTest::newRow("3 after begin with 1") << 1 << 3 << kPinA << kPinB << false;
    QTest::newRow("not a subset") << 5 << 3 << kPinA << kPinB << false;
    QTest::newRow("even rights") << 3 << 2 << kPinA << kPinB << false;
    QTest::newRow("rights 0") << 3 << 0 << kPinA << kPinB << false;
    QTest::newRow("rights 17") << 15 << 17 << kPinA << kPinB << false;
    QTest::newRow("equal pins") << 3 << 3 << kPinA << kPinA << false;
    QTest::newRow("31-byte pin") << 3 << 3 << kPinA.left(31) << kPinB << false;
    QTest::newRow("33-byte pin") << 3 << 3 << kPinA << kPinB + 'x' << false;
}

void SessionPakeTest::transportKeyRefusals()
{
    QFETCH(int, begunRights);
    QFETCH(int, agreedRights);
    QFETCH(QByteArray, pinA);
    QFETCH(QByteArray, pinB);
    QFETCH(bool, handedOut);

    Inputs inputs;
    inputs.rights = begunRights;
    Exchange exchange;
    QVERIFY(exchange.run(inputs, inputs));
    QByteArray const key = exchange.viewer.takeTransportKey(agreedRights, pinA, pinB);
    QCOMPARE(key.size(), handedOut ? 32 : 0);
    // Neither outcome ends the object, so a refused call can be repeated with proper arguments.
    QVERIFY(!exchange.viewer.failed());
    // A refusal changes nothing: the proper call still gives the key both sides agree on.
    if (!handedOut)
        QCOMPARE(exchange.viewer.takeTransportKey(begunRights, kPinA, kPinB),
                 exchange.host.takeTransportKey(begunRights, kPinA, kPinB));
}

// The one hand-out is used up by the first success. Asking again with other permitted rights does
// not help either, so two keys cannot be drawn from one exchange.
void SessionPakeTest::transportKeyOnlyOnce()
{
    Exchange exchange;
    QVERIFY(exchange.run());
    QCOMPARE(exchange.viewer.takeTransportKey(3, kPinA, kPinB).size(), 32);
    QVERIFY(exchange.viewer.takeTransportKey(3, kPinA, kPinB).isEmpty());
    QVERIFY(exchange.viewer.takeTransportKey(1, kPinA, kPinB).isEmpty());
}

// An exchange begun with rights 0 runs through and both tags verify, yet it ends without a key.
// Agreed rights must be odd, and an odd value has at least the lowest bit, which 0 does not
// contain.
void SessionPakeTest::unboundRightsNeverGiveAKey()
{
    Inputs inputs;
    inputs.rights = 0;
    Exchange exchange;
    QVERIFY(exchange.run(inputs, inputs));
    for (int rights : {1, 3, 15})
        QVERIFY(exchange.viewer.takeTransportKey(rights, kPinA, kPinB).isEmpty());
    QVERIFY(exchange.host.takeTransportKey(1, kPinA, kPinB).isEmpty());
}

KRV_TEST_MAIN(SessionPakeTest)
#include "test_session_pake.moc"
