// Rights, per-session features, unattended grants, the attempt window and packet
// fragmentation and reassembly.
#include "central/desktop_fragments.h"
#include "central/session_rules.h"
#include "core/session_rights.h"
#include "tests/support/test_environment.h"

#include <QTest>

using namespace krv;

// The rules are called directly, without a connection or a clock. State that lasts between calls,
// such as the attempt stamps and the reassembly buffer, belongs to the test and is passed in.
class TestSessionRules : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void rights_data();
    void rights();
    void features_data();
    void features();
    void autoAccept_data();
    void autoAccept();
    void attemptWindow();
    void notices();
    void fragments_data();
    void fragments();
    void reassemblyOrder_data();
    void reassemblyOrder();
    void reassemblyLimit();
};

void TestSessionRules::rights_data()
{
    QTest::addColumn<int>("rights");
    QTest::addColumn<int>("ceiling");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("within");
    // Rights are a bit set. The rows accept odd values from 1 to 15, so bit 1 must be present and
    // no bit above 8 may be.
    QTest::newRow("view") << 1 << 1 << true << true;
    // 3 is 1 + 2, and the ceiling 1 lacks bit 2: the value is valid in itself but goes beyond what
    // is allowed.
    QTest::newRow("view and control in view") << 3 << 1 << true << false;
    QTest::newRow("all") << 15 << 15 << true << true;
    // 15 contains bit 2, yet the answer is still no, because a set without bit 1 is invalid and so
    // is never within a ceiling.
    QTest::newRow("even") << 2 << 15 << false << false;
    QTest::newRow("zero") << 0 << 15 << false << false;
    QTest::newRow("sixteen") << 16 << 31 << false << false;
    // 17 is odd and fits the ceiling 31 bit by bit, so it is the upper bound of 15 that refuses
    // it.
    QTest::newRow("seventeen") << 17 << 31 << false << false;
    // As a bit pattern -1 has every bit set, so a test on bit 1 alone would let it through.
    QTest::newRow("negative") << -1 << -1 << false << false;
}

void TestSessionRules::rights()
{
    QFETCH(int, rights);
    QFETCH(int, ceiling);
    QTEST(isSessionRights(rights), "valid");
    QTEST(session::rightsWithin(rights, ceiling), "within");
}

namespace {

// Every input switched on, so a row can turn off one of them and show what depends on it.
session::FeatureInputs everything(bool hosting)
{
    session::FeatureInputs in;
    in.innerTlsEnabled = in.relayLive = in.desktopV1 = true;
    in.hosting = hosting;
    in.serverDeltaV1 = in.serverDeltaV2 = in.serverDeltaHdV1 = in.serverVideoV1 = in.serverDirectTcpV1 = true;
    in.inputAdvertised = in.videoSendAdvertised = in.videoRecvAdvertised = true;
    in.deltaV1 = in.deltaV2 = in.deltaHdV1 = in.videoV1 = in.inputV1 = in.directTcpV1 = true;
    return in;
}

// The values fill SessionFeatures by position, so their order here must match the order of its
// fields.
session::SessionFeatures made(bool d1, bool d2, bool hd, bool video, bool input, bool direct)
{
    return {d1, d2, hd, video, input, direct};
}

} // namespace

// The test tables store these types in QVariant, so they must be declared as metatypes at global
// scope before the first column uses them.
Q_DECLARE_METATYPE(session::FeatureInputs)
Q_DECLARE_METATYPE(session::SessionFeatures)

void TestSessionRules::features_data()
{
    QTest::addColumn<session::FeatureInputs>("in");
    QTest::addColumn<session::SessionFeatures>("expected");
    // The change gets the row's own copy by reference, so what one row switches off does not reach
    // the next.
    auto row = [](char const* name, bool hosting, auto change, session::SessionFeatures expected) {
        session::FeatureInputs in = everything(hosting);
        change(in);
        QTest::newRow(name) << in << expected;
    };
    auto all = made(true, true, true, true, true, true);
    row("all on, host", true, [](auto&) {}, all);
    row("all on, viewer", false, [](auto&) {}, all);
    // Inner TLS and the desktop are preconditions of the whole set: without either of them no
    // feature is left.
    row("no inner tls", true, [](auto& in) { in.innerTlsEnabled = false; }, made(0, 0, 0, 0, 0, 0));
    row("no desktop", true, [](auto& in) { in.desktopV1 = false; }, made(0, 0, 0, 0, 0, 0));
    // delta_v1 is the base of the others. Without it, input and the direct connection go too,
    // although both sides still offer them.
    row("offer without delta_v1", false, [](auto& in) { in.deltaV1 = false; }, made(0, 0, 0, 0, 0, 0));
    // Without delta_v2 only delta_v1 survives; HD, video, input and direct all need the second
    // version.
    row("server without delta_v2", false, [](auto& in) { in.serverDeltaV2 = false; },
        made(1, 0, 0, 0, 0, 0));
    // HD is a leaf: losing it leaves video, input and direct as they were.
    row("offer without hd", true, [](auto& in) { in.deltaHdV1 = false; }, made(1, 1, 0, 1, 1, 1));
    // Which video flag counts depends on the role: a host needs the sending one, a viewer the
    // receiving one.
    row("host cannot send video", true, [](auto& in) { in.videoSendAdvertised = false; },
        made(1, 1, 1, 0, 1, 1));
    row("viewer cannot receive video", false, [](auto& in) { in.videoRecvAdvertised = false; },
        made(1, 1, 1, 0, 1, 1));
    row("host ignores its receive side", true, [](auto& in) { in.videoRecvAdvertised = false; }, all);
    row("no input advertised", false, [](auto& in) { in.inputAdvertised = false; }, made(1, 1, 1, 1, 0, 1));
    row("offer without input", true, [](auto& in) { in.inputV1 = false; }, made(1, 1, 1, 1, 0, 1));
    // The direct connection is the one feature here that needs a live relay; the rest stay on
    // without it.
    row("no live relay", true, [](auto& in) { in.relayLive = false; }, made(1, 1, 1, 1, 1, 0));
    row("server without direct", false, [](auto& in) { in.serverDirectTcpV1 = false; },
        made(1, 1, 1, 1, 1, 0));
}

void TestSessionRules::features()
{
    QFETCH(session::FeatureInputs, in);
    QTEST(session::negotiateFeatures(in), "expected");
}

void TestSessionRules::autoAccept_data()
{
    QTest::addColumn<int>("offered");
    QTest::addColumn<int>("policy");
    QTest::addColumn<bool>("sessionInput");
    QTest::addColumn<bool>("inputAdvertised");
    QTest::addColumn<int>("granted");
    // The grant starts from the bits that offer and policy share: 3 and 3 leave 3, and control
    // stays because input is both negotiated and advertised.
    QTest::newRow("control with input") << 3 << 3 << true << true << 3;
    // Without session input bit 2 is taken out of 3, so the session is still accepted, for viewing
    // alone.
    QTest::newRow("control without session input") << 3 << 3 << false << true << 1;
    QTest::newRow("control not advertised") << 3 << 3 << true << false << 1;
    QTest::newRow("policy view only") << 3 << 1 << true << true << 1;
    // Offer and policy share all of 15, but bits 4 and 8 are not granted automatically, which
    // leaves 3.
    QTest::newRow("clipboard and files dropped") << 15 << 15 << true << true << 3;
    QTest::newRow("view only offered") << 1 << 3 << true << true << 1;
    // 1 and 2 have no bit in common, so the grant is 0.
    QTest::newRow("nothing in common") << 1 << 2 << true << true << 0;
}

void TestSessionRules::autoAccept()
{
    QFETCH(int, offered);
    QFETCH(int, policy);
    QFETCH(bool, sessionInput);
    QFETCH(bool, inputAdvertised);
    QTEST(session::autoAcceptRights(offered, policy, sessionInput, inputAdvertised), "granted");
}

void TestSessionRules::attemptWindow()
{
    // The list is the limiter's whole memory: admitAttempt() drops the stamps that are too old and
    // adds the new one if there is room.
    QList<qint64> stamps;
    for (int i = 0; i < session::kMaxAttempts; ++i)
        QVERIFY(session::admitAttempt(stamps, 1000 + i));
    QVERIFY(!session::admitAttempt(stamps, 1000 + 59999)); // the first stamp is still inside
    // A refused attempt is not recorded, so repeated tries while blocked do not make the wait
    // longer.
    QCOMPARE(stamps.size(), session::kMaxAttempts);
    // At 61000 the stamp 1000 is exactly 60000 ms old and no longer counts, which frees one place.
    QVERIFY(session::admitAttempt(stamps, 1000 + 60000)); // the first one has left
    QCOMPARE(stamps.first(), 1001);
    // The attempt just admitted took that place, and the stamp 1001 is only 59999 ms old, so the
    // window is full again.
    QVERIFY(!session::admitAttempt(stamps, 1000 + 60000));
}

void TestSessionRules::notices()
{
    QCOMPARE(session::closedNotice(QStringLiteral("password_failed")), QStringLiteral("Пароль не подтверждён."));
    QCOMPARE(session::closedNotice(QStringLiteral("stopped")), QStringLiteral("Сеанс завершён."));
    // A reason without a notice gives an empty text, and the match is case-sensitive, so "STOPPED"
    // is not "stopped".
    QVERIFY(session::closedNotice(QStringLiteral("accepted")).isEmpty());
    QVERIFY(session::closedNotice(QStringLiteral("STOPPED")).isEmpty());
    QCOMPARE(session::errorText(QStringLiteral("DEVICE_BUSY")),
             QStringLiteral("Устройство обрабатывает другой запрос."));
    // Unlike a closing reason, an unknown error code comes back as it is, so the user still sees
    // something.
    QCOMPARE(session::errorText(QStringLiteral("NEW_CODE")), QStringLiteral("NEW_CODE"));
}

void TestSessionRules::fragments_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<int>>("flags");
    // Flag 1 marks the first fragment and 2 the last; 3 is a packet that fits into one fragment,
    // and 0 is one in the middle.
    QTest::newRow("1") << 1 << QList<int>{3};
    QTest::newRow("8192") << 8192 << QList<int>{3};
    // One byte over the fragment size of 8192 makes a second fragment that holds a single byte.
    QTest::newRow("8193") << 8193 << QList<int>{1, 2};
    QTest::newRow("40960") << 40960 << QList<int>{1, 0, 0, 0, 2};
    // 24577 is 3 * 8192 + 1: three full fragments and one of a single byte.
    QTest::newRow("24577") << 24577 << QList<int>{1, 0, 0, 2};
}

void TestSessionRules::fragments()
{
    QFETCH(int, size);
    QFETCH(QList<int>, flags);
    QByteArray packet(size, Qt::Uninitialized);
    // i * 7 alone repeats every 256 bytes and 8192 is a multiple of that, so all full fragments
    // would look alike. The i / 251 part makes them differ, so swapped fragments would be noticed.
    for (int i = 0; i < size; ++i)
        packet[i] = char(i * 7 + i / 251);
    QByteArray buffer;
    bool assembling = false;
    QByteArray whole;
    qsizetype offset = 0;
    QList<int> seen;
    while (offset < packet.size()) {
        int f = -1;
        QByteArrayView const fragment = desktopFragment(packet, offset, f);
        QVERIFY(!fragment.isEmpty() && fragment.size() <= kDesktopFragmentSize);
        seen.append(f);
        offset += fragment.size();
        Reassembly const r = reassembleFragment(buffer, assembling, fragment.toByteArray(), f, whole);
        // The packet may be reported complete only with the fragment that reaches its end, not
        // earlier.
        QCOMPARE(r, offset == packet.size() ? Reassembly::Complete : Reassembly::Incomplete);
    }
    QCOMPARE(seen, flags);
    QCOMPARE(whole, packet);
    // Completion must leave the state ready for the next packet, since the caller reuses the
    // buffer and the flag.
    QVERIFY(buffer.isEmpty());
    QVERIFY(!assembling);
    int f = -1;
    // An offset at the end of the packet gives an empty fragment rather than a last one of no
    // bytes.
    QVERIFY(desktopFragment(packet, packet.size(), f).isEmpty());
}

void TestSessionRules::reassemblyOrder_data()
{
    QTest::addColumn<QList<int>>("flags");
    QTest::addColumn<bool>("valid");
    QTest::newRow("first, middle, last") << QList<int>{1, 0, 2} << true;
    QTest::newRow("whole, whole") << QList<int>{3, 3} << true;
    // A new first fragment may not silently replace a packet that is still open.
    QTest::newRow("second first before last") << QList<int>{1, 1} << false;
    QTest::newRow("whole inside open packet") << QList<int>{1, 3} << false;
    QTest::newRow("middle without first") << QList<int>{0} << false;
    // The whole packet (3) closes itself, so the last fragment (2) after it has nothing to finish.
    QTest::newRow("last without first") << QList<int>{3, 2} << false;
}

void TestSessionRules::reassemblyOrder()
{
    QFETCH(QList<int>, flags);
    QFETCH(bool, valid);
    QByteArray buffer;
    bool assembling = false;
    QByteArray packet;
    bool allValid = true;
    // The && stops feeding fragments after the first invalid one, so the result does not depend on
    // how reassembly goes on after an error.
    for (int f : flags)
        allValid = allValid && reassembleFragment(buffer, assembling, QByteArray(10, 'x'), f, packet) !=
                                   Reassembly::Invalid;
    QCOMPARE(allValid, valid);
}

void TestSessionRules::reassemblyLimit()
{
    QByteArray const fragment(kDesktopFragmentSize, 'p');
    // The limit itself must still pass, and one byte more must not.
    for (int extra : {0, 1}) {
        QByteArray buffer;
        bool assembling = false;
        QByteArray packet;
        qsizetype const total = kDesktopPacketLimit + extra;
        qsizetype sent = 0;
        Reassembly last = Reassembly::Incomplete;
        // Stopping at Invalid keeps that result in `last`; further fragments could overwrite it.
        // The refusal may come at any fragment of the oversized packet.
        while (sent < total && last != Reassembly::Invalid) {
            qsizetype const size = std::min(kDesktopFragmentSize, total - sent);
            // Both flags are set when one fragment carries the whole packet; in between the value
            // is 0.
            int const f = (sent == 0 ? kFirstFragment : 0) | (sent + size == total ? kLastFragment : 0);
            last = reassembleFragment(buffer, assembling, fragment.left(size), f, packet);
            sent += size;
        }
        QCOMPARE(last, extra ? Reassembly::Invalid : Reassembly::Complete);
        if (!extra)
            QCOMPARE(packet.size(), kDesktopPacketLimit);
    }
}

KRV_TEST_MAIN(TestSessionRules)
#include "test_session_rules.moc"
