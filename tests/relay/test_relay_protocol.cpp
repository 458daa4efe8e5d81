// The local relay's protocol in-process, with its clock under the test's control: the device-ID
// store, registration, invites and their spacing, acceptance and expiry, endings, frame
// forwarding, the connection limit and the refusal of handshakes that name an origin.
#include "core/settings_names.h"
#include "relay/relay.h"

#include "tests/relay/relay_test_client.h"
#include "tests/support/raw_websocket.h"
#include "tests/support/test_environment.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

using krv::Relay;
using krv::test::RawWebSocket;
using krv::test::RelayTestClient;
using krv::test::testToken;

namespace {

// Real time a test listens before it concludes that no message is coming. It is independent of
// now_, the clock the relay sees.
constexpr int kQuietMs = 300;
// The relay under test keeps its device IDs in the store of port 0, which no real relay uses,
// and listens on a port the system chooses.
constexpr quint16 kStorePort = 0;
// Passed to start(), where 0 asks for a free port; clients then learn the number from
// listeningPort().
constexpr quint16 kAnyFreePort = 0;
// The WebSocket opcodes of text and binary messages. The protocol's JSON travels as text and the
// shared frames as binary.
constexpr quint8 kTextFrame = 0x1;
constexpr quint8 kBinaryFrame = 0x2;

// On the way to the relay `id` names the client to be invited. In the invite the relay delivers,
// the same field holds the inviting viewer's ID.
QJsonObject invite(QString const& id, QString const& code)
{
    return {{QStringLiteral("type"), QStringLiteral("invite")}, {QStringLiteral("id"), id},
            {QStringLiteral("code"), code}};
}

// For the messages that carry nothing but their type: "accept", "reject" and "end".
QJsonObject typed(char const* type) { return {{QStringLiteral("type"), QString::fromLatin1(type)}}; }

// Eight characters, the shortest code the relay takes; inviteRefusals checks both ends of the
// range.
QString const kCode = QStringLiteral("ABCDEFGH");

// One text message from a hand-spoken client.
void sendJson(RawWebSocket& socket, QJsonObject const& object)
{
    socket.sendFrame(kTextFrame, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The next message from the relay of a kind the caller has a place for: a text (parsed into
// `text`) or a binary message; any other is passed over.
bool nextMessage(RawWebSocket& socket, QJsonObject* text, QByteArray* binary)
{
    // Returns false once nextFrame has no more to give. A null pointer means that the caller skips
    // that kind, so nextMessage(socket, nullptr, &frame) reads past any texts in front of the next
    // binary message.
    quint8 opcode = 0;
    QByteArray payload;
    while (socket.nextFrame(opcode, payload)) {
        if (opcode == kTextFrame && text != nullptr) {
            *text = QJsonDocument::fromJson(payload).object();
            return true;
        }
        if (opcode == kBinaryFrame && binary != nullptr) {
            *binary = payload;
            return true;
        }
    }
    return false;
}

// A frame of 0x80000 bytes (524288), the largest size these tests see forwarded, whose first four
// bytes hold the number with the highest byte first: 1000 is 0x3E8 and becomes 00 00 03 E8.
// frameNumber reads it back, so a test can tell which frames arrived and in what order.
QByteArray numberedFrame(quint32 number)
{
    QByteArray frame(0x80000, 'f');
    for (int i = 0; i < 4; ++i)
        frame[i] = char(number >> (24 - 8 * i));
    return frame;
}

// The frame must have at least four bytes, since at() does not accept an index past the end.
quint32 frameNumber(QByteArray const& frame)
{
    quint32 number = 0;
    // The cast to quint8 matters where char is signed: a byte such as E8 would otherwise be
    // extended with ones and overwrite the higher bytes already collected.
    for (int i = 0; i < 4; ++i)
        number = (number << 8) | quint8(frame.at(i));
    return number;
}

} // namespace

class RelayProtocolTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<Relay> relay_;
    // The relay's time in milliseconds. It moves only when a test changes it, and the relay reads
    // it through the lambda set in startRelay, so a deadline passes exactly when a test says so.
    qint64 now_ = 0;
    // Held by pointer so that the references handed out by unopened() stay valid when the vector
    // grows.
    std::vector<std::unique_ptr<RelayTestClient>> clients_;

    // QSettings can be neither copied nor moved; returning the temporary directly works because
    // C++17 builds it in the caller's object.
    static QSettings store()
    {
        return QSettings(QLatin1String(krv::kSettingsOrganization), QStringLiteral("KorvaneRelay-%1").arg(kStorePort));
    }
    // A new relay on the test's clock, reading the store as it is now.
    [[nodiscard]] bool startRelay()
    {
        // The new relay is constructed before the assignment destroys the old one, so for a moment
        // both exist. The test clock is set before start(), so no connection is ever timed by
        // another clock.
        relay_ = std::make_unique<Relay>(kStorePort);
        relay_->setClockForTesting([this] { return now_; });
        return relay_->start(kAnyFreePort);
    }

    // The set-up helpers below fail the test where the set-up fails, and after a failure they
    // only hand out unopened clients, so that the test reaches its next
    // `if (QTest::currentTestFailed()) return;` at once instead of waiting for answers.

    // A client of the fixture, not yet connected.
    RelayTestClient& unopened()
    {
        // The fixture owns the client until cleanup, so it stays connected for the whole test
        // unless the test or the relay closes it.
        clients_.push_back(std::make_unique<RelayTestClient>());
        return *clients_.back();
    }
    // A client connected to the relay.
    RelayTestClient& client()
    {
        RelayTestClient& added = unopened();
        // After an earlier failure open() is skipped, and the caller still gets a valid reference
        // to an unconnected client.
        if (!QTest::currentTestFailed() && !added.open(relay_->listeningPort()))
            QTest::qFail("a test client could not connect to the relay", __FILE__, __LINE__);
        return added;
    }
    // A client registered with token `tokenIndex`.
    RelayTestClient& registered(int tokenIndex)
    {
        RelayTestClient& added = client();
        // An empty ID from registerWith means that the relay did not register the client.
        if (!QTest::currentTestFailed() && added.registerWith(testToken(tokenIndex)).isEmpty())
            QTest::qFail(qPrintable(QStringLiteral("the test client of token %1 was not registered").arg(tokenIndex)),
                         __FILE__, __LINE__);
        return added;
    }
    // The members are references, so `auto [viewer, sharer] = invited()` gives names for the
    // clients in clients_ and copies no client.
    struct Pairing {
        RelayTestClient& viewer;
        RelayTestClient& sharer;
    };
    // A viewer (token 1, ID 000000002) whose invite a sharer (token 2, ID 000000003) has seen:
    // a pending pairing.
    Pairing invited()
    {
        // The order of the two registrations fixes the IDs: init() has emptied the store, so the
        // first client gets 2 and the second 3. A test that calls invited() must not have
        // registered anyone before.
        RelayTestClient& viewer = registered(1);
        RelayTestClient& sharer = registered(2);
        if (!QTest::currentTestFailed() && !pair(viewer, sharer, QStringLiteral("000000003")))
            QTest::qFail("the viewer's invite did not go through", __FILE__, __LINE__);
        return {viewer, sharer};
    }
    // A fresh connection that registers with token `tokenIndex` and receives `id`.
    bool registersAs(int tokenIndex, QString const& id)
    {
        // The connection lasts only for this call. The token keeps its ID in the store, but nobody
        // is connected under it for long afterwards.
        RelayTestClient fresh;
        return fresh.open(relay_->listeningPort()) && fresh.registerWith(testToken(tokenIndex)) == id;
    }
    // Viewer `viewer` invites `sharer` (whose ID is `sharerId`) and both see the invite through.
    bool pair(RelayTestClient& viewer, RelayTestClient& sharer, QString const& sharerId)
    {
        viewer.send(invite(sharerId, kCode));
        // Both answers are taken off the queues here, so the next nextType() of either client sees
        // only what follows the invite.
        return sharer.nextType() == QLatin1String("invite") && viewer.nextType() == QLatin1String("pending");
    }

    // An unpaired, registered client's "end" is answered with "ended" to it alone: when that is
    // the next text it gets, nothing else had reached it before.
    static bool nothingBefore(RelayTestClient& unpaired)
    {
        // Only for a client without a partner: for a paired one, "end" would end the pairing and
        // reach the other side too.
        unpaired.send(typed("end"));
        return unpaired.nextType() == QLatin1String("ended");
    }
    // The sharer accepts the pending pairing and both sides see it through.
    bool accept(RelayTestClient& viewer, RelayTestClient& sharer)
    {
        // Needs a pending invite on the current clock; both answers are consumed, as in pair().
        sharer.send(typed("accept"));
        return viewer.nextType() == QLatin1String("accepted") && sharer.nextType() == QLatin1String("sharing");
    }

private Q_SLOTS:
    void init()
    {
        // Runs before each test. The store is emptied and written out before the relay starts,
        // because the relay must open it empty for the IDs to begin at 000000002.
        now_ = 0;
        QSettings settings = store();
        settings.clear();
        settings.sync();
        QVERIFY(startRelay());
    }
    void cleanup()
    {
        // Whatever a test's clients did, the relay's tables must still be consistent.
        bool const consistent = relay_ == nullptr || relay_->invariantsHoldForTesting();
        // The state was checked above while the clients were still connected. The result is
        // reported only at the end, since a failing QVERIFY2 returns at once and would leave this
        // test's clients and relay to the next test.
        clients_.clear();
        relay_.reset();
        QVERIFY2(consistent, "the relay's tables break their invariants");
    }

    void parsePort_data();
    void parsePort();
    void assignsIdsFromTheStore_data();
    void assignsIdsFromTheStore();
    void noFreeIdClosesAndStoresNothing();
    void storeErrorClosesTheConnection();
    void repairedStoreWorksAgain();
    void storeIsPrivate();
    void sameTokenKeepsItsId();
    void duplicateKeepsTheFirstHolder();
    void unregisteredRefusals_data();
    void unregisteredRefusals();
    void textLengthBound();
    void inviteRefusals_data();
    void inviteRefusals();
    void inviteSpacing();
    void acceptWindow_data();
    void acceptWindow();
    void unansweredInviteExpires();
    void registrationDeadline();
    void endingNotifiesBothSides();
    void rejectReachesTheViewerAsEnded();
    void partnerGoneEndsAndFreesTheId_data();
    void partnerGoneEndsAndFreesTheId();
    void forwardsOnlyAcceptedSharerFrames();
    void fullBacklogDropsFrames();
    void laggingViewerHoldsTheSharerBack();
    void connectionLimit();
    void refusesHandshakesWithAnOrigin();
    void badMessagesAffectNoOtherClient();
};

void RelayProtocolTest::parsePort_data()
{
    // Refused texts give 0, which cannot be mistaken for a port because "0" is refused as well.
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("port");
    QTest::newRow("default") << QStringLiteral("18765") << 18765;
    QTest::newRow("largest") << QStringLiteral("65535") << 65535;
    // Leading zeros are plain decimal: 080 is 80, not an octal number.
    QTest::newRow("leading zero") << QStringLiteral("080") << 80;
    QTest::newRow("too large") << QStringLiteral("65536") << 0;
    // Twenty nines exceed even 64 bits, so the number must be refused and not wrapped into the
    // range of a port.
    QTest::newRow("huge") << QStringLiteral("99999999999999999999") << 0;
    QTest::newRow("zero") << QStringLiteral("0") << 0;
    QTest::newRow("word") << QStringLiteral("abc") << 0;
    // A sign or a space is refused, although QString's own number conversions accept "+80" and "
    // 80".
    QTest::newRow("sign") << QStringLiteral("+80") << 0;
    QTest::newRow("negative") << QStringLiteral("-1") << 0;
    QTest::newRow("space") << QStringLiteral(" 80") << 0;
    QTest::newRow("empty") << QString() << 0;
}

void RelayProtocolTest::parsePort()
{
    QFETCH(QString, text);
    QFETCH(int, port);
    QCOMPARE(int(krv::parseRelayPort(text)), port);
}

void RelayProtocolTest::assignsIdsFromTheStore_data()
{
    // An invalid QVariant leaves the key out of the store altogether, which is not the same case
    // as a stored 0.
    QTest::addColumn<QVariant>("nextId");
    QTest::addColumn<QString>("taken");
    QTest::addColumn<QString>("expectedId");
    QTest::addColumn<qulonglong>("expectedNext");
    QTest::newRow("empty store") << QVariant() << QString() << QStringLiteral("000000002") << 3ULL;
    // Numbers below 2 are raised to 2, so the stores with 0, with 1 and with no nextId all give
    // 000000002 and leave 3.
    QTest::newRow("nextId 0") << QVariant(0) << QString() << QStringLiteral("000000002") << 3ULL;
    QTest::newRow("nextId 1") << QVariant(1) << QString() << QStringLiteral("000000002") << 3ULL;
    // 5 belongs to someone, so 6 is given, and nextId moves past it to 7.
    QTest::newRow("candidate taken") << QVariant(5) << QStringLiteral("000000005") << QStringLiteral("000000006")
                                     << 7ULL;
    // The largest number of nine digits can still be given. nextId then holds 1000000000, which
    // has ten digits and can no longer become an ID.
    QTest::newRow("last number") << QVariant(999999999) << QString() << QStringLiteral("999999999")
                                 << 1000000000ULL;
}

void RelayProtocolTest::assignsIdsFromTheStore()
{
    QFETCH(QVariant, nextId);
    QFETCH(QString, taken);
    QFETCH(QString, expectedId);
    QFETCH(qulonglong, expectedNext);
    {
        // The relay started by init() is already running on this store, so the values are written
        // out here and a new relay is started afterwards to read them.
        QSettings settings = store();
        if (nextId.isValid())
            settings.setValue(QStringLiteral("nextId"), nextId);
        if (!taken.isEmpty())
            settings.setValue(QStringLiteral("ids/") + taken, QStringLiteral("someone"));
        settings.sync();
    }
    QVERIFY(startRelay());  // reopens the store with the prepared values
    RelayTestClient& first = client();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(first.registerWith(testToken(1)), expectedId);

    QSettings settings = store();
    // The store knows a device by the SHA-256 of its token in hex. It is written both ways,
    // devices/<hash> to the ID and ids/<ID> to the hash, and the two entries must agree.
    QString const deviceKey = QString::fromLatin1(
        QCryptographicHash::hash(testToken(1).toLatin1(), QCryptographicHash::Sha256).toHex());
    QCOMPARE(settings.value(QStringLiteral("nextId")).toULongLong(), expectedNext);
    QCOMPARE(settings.value(QStringLiteral("devices/") + deviceKey).toString(), expectedId);
    QCOMPARE(settings.value(QStringLiteral("ids/") + expectedId).toString(), deviceKey);
    QVERIFY2(!settings.allKeys().join(QLatin1Char(' ')).contains(testToken(1)), "the token itself is never stored");
}

void RelayProtocolTest::noFreeIdClosesAndStoresNothing()
{
    {
        QSettings settings = store();
        // The only number left to try is the last one, and it is taken.
        settings.setValue(QStringLiteral("nextId"), 999999999);
        settings.setValue(QStringLiteral("ids/999999999"), QStringLiteral("someone"));
        settings.sync();
    }
    QVERIFY(startRelay());
    RelayTestClient& refused = client();
    if (QTest::currentTestFailed())
        return;
    refused.send({{QStringLiteral("type"), QStringLiteral("register")}, {QStringLiteral("token"), testToken(1)}});
    QVERIFY(refused.waitClosed());
    QSettings settings = store();
    QCOMPARE(settings.value(QStringLiteral("nextId")).toULongLong(), 999999999ULL);
    // One plain key, nextId, and one group, ids. A "devices" entry left by the refused
    // registration would add a second group and make 3.
    QCOMPARE(settings.childKeys().size() + settings.childGroups().size(), 2);
}

void RelayProtocolTest::storeErrorClosesTheConnection()
{
    // A folder where the store's file belongs makes every flush fail, also for root.
    QString const path = store().fileName();
    // mkpath cannot create a folder where a file of that name exists, so the store's file goes
    // first.
    QFile::remove(path);
    QVERIFY(QDir().mkpath(path));
    // The relay starts even though its store cannot be written; the error shows only when a
    // registration has to be saved.
    QVERIFY(startRelay());
    RelayTestClient& refused = client();
    if (QTest::currentTestFailed())
        return;
    refused.send({{QStringLiteral("type"), QStringLiteral("register")}, {QStringLiteral("token"), testToken(1)}});
    QVERIFY(refused.waitClosed());
    // The relay goes on: another connection is still admitted.
    RelayTestClient& later = client();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!later.isClosed());
    // The later tests use the same path, so the folder must be gone before the next relay opens
    // its store there.
    QVERIFY(QDir(path).removeRecursively());
}

void RelayProtocolTest::repairedStoreWorksAgain()
{
    QString const path = store().fileName();
    QFile::remove(path);
    QVERIFY(QDir().mkpath(path));
    QVERIFY(startRelay());
    // Refusals while the store is broken neither keep what they wrote nor use up an ID.
    for (int token = 1; token <= 2; ++token) {
        // Tokens 1 and 2 are both refused, so two numbers would be lost if refusals used them up.
        RelayTestClient& refused = client();
        if (QTest::currentTestFailed())
            return;
        refused.send({{QStringLiteral("type"), QStringLiteral("register")}, {QStringLiteral("token"), testToken(token)}});
        QVERIFY(refused.waitClosed());
    }
    QVERIFY(QDir(path).removeRecursively());
    // Token 3, which never asked before, gets the first number, 2. Token 1 then gets 3 like any
    // new device, so nothing of its refused attempt was remembered.
    QVERIFY(registersAs(3, QStringLiteral("000000002")));
    QVERIFY(registersAs(1, QStringLiteral("000000003")));
    QSettings settings = store();
    QCOMPARE(settings.value(QStringLiteral("nextId")).toULongLong(), 4ULL);
    // nextId, plus one devices entry and one ids entry for each of the two registered tokens.
    // Leftovers of token 2 would raise the count.
    QCOMPARE(settings.allKeys().size(), 5);
    QVERIFY(krv::test::isOwnerOnly(path));  // the store written anew after the repair
}

void RelayProtocolTest::storeIsPrivate()
{
    QString const path = store().fileName();
    // The running relay is dropped first, so that a new one meets a store whose permissions have
    // already been widened.
    relay_.reset();
    QVERIFY(QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ReadOther));
    // The folder is opened to others too; on a folder the execute bit is what lets them reach the
    // files inside.
    QVERIFY(QFile::setPermissions(QFileInfo(path).absolutePath(),
                                  QFile::permissions(QFileInfo(path).absolutePath()) | QFileDevice::ReadOther |
                                      QFileDevice::ExeOther));
    QVERIFY(startRelay());
    QVERIFY(registersAs(1, QStringLiteral("000000002")));
    // Checked after a registration has written the store, since a rewrite of the file must not
    // bring the wider permissions back.
    QVERIFY(krv::test::isOwnerOnly(path));
    QVERIFY(krv::test::isOwnerOnly(QFileInfo(path).absolutePath()));
}

void RelayProtocolTest::sameTokenKeepsItsId()
{
    RelayTestClient& first = client();
    if (QTest::currentTestFailed())
        return;
    QString const id = first.registerWith(testToken(1));
    QCOMPARE(id, QStringLiteral("000000002"));
    RelayTestClient& second = registered(2);
    if (QTest::currentTestFailed())
        return;
    second.send({{QStringLiteral("type"), QStringLiteral("register")}, {QStringLiteral("token"), testToken(3)}});
    // "ended" as the very next text means that the second register drew neither "registered" nor
    // "duplicate" and did not close the connection.
    QVERIFY2(nothingBefore(second), "a second register is ignored");
    first.close();
    QVERIFY(first.waitClosed());
    // The client can see its connection closed before the relay has released the ID, and an
    // attempt in between fails. So the registration is repeated until it succeeds or the time runs
    // out.
    QVERIFY(QTest::qWaitFor([this, &id] { return registersAs(1, id); }, RelayTestClient::kWaitMs));
}

void RelayProtocolTest::duplicateKeepsTheFirstHolder()
{
    RelayTestClient& first = registered(1);
    if (QTest::currentTestFailed())
        return;
    // Twice, because the refusal and closing of the first duplicate must not release the ID to the
    // next one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        RelayTestClient& second = client();
        if (QTest::currentTestFailed())
            return;
        second.send({{QStringLiteral("type"), QStringLiteral("register")}, {QStringLiteral("token"), testToken(1)}});
        QCOMPARE(second.nextType(), QStringLiteral("duplicate"));
        QVERIFY(second.waitClosed());
    }
    // The first holder still owns the ID: it can be invited under it.
    RelayTestClient& viewer = registered(2);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(pair(viewer, first, QStringLiteral("000000002")));
    QVERIFY(!first.isClosed());
}

void RelayProtocolTest::unregisteredRefusals_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("invite first") << QStringLiteral(R"({"type":"invite","id":"000000002","code":"ABCDEFGH"})");
    QTest::newRow("not json") << QStringLiteral("hello");
    QTest::newRow("json array") << QStringLiteral(R"(["register"])");
    // The token is valid, so only the capital letter in the type can be the reason for the
    // refusal.
    QTest::newRow("upper-case type") << QStringLiteral(R"({"type":"Register","token":"%1"})").arg(testToken(1));
    QTest::newRow("upper-case token") << QStringLiteral(R"({"type":"register","token":"%1"})")
                                             .arg(testToken(1).toUpper());
    QTest::newRow("63 characters") << QStringLiteral(R"({"type":"register","token":"%1"})")
                                          .arg(testToken(1).left(63));
    // In the raw string \n is two characters, which the JSON parser turns into one newline at the
    // end of the token. A check that tolerated a final line break would let this through.
    QTest::newRow("trailing newline") << QStringLiteral(R"({"type":"register","token":"%1\n"})").arg(testToken(1));
    QTest::newRow("token not a string") << QStringLiteral(R"({"type":"register","token":5})");
}

void RelayProtocolTest::unregisteredRefusals()
{
    QFETCH(QString, text);
    RelayTestClient& refused = client();
    if (QTest::currentTestFailed())
        return;
    refused.sendText(text);
    QVERIFY(refused.waitClosed());
    // A refusal is an orderly close with the normal code, not a dropped connection.
    QCOMPARE(int(refused.socket().closeCode()), int(QWebSocketProtocol::CloseCodeNormal));
    QVERIFY(store().allKeys().isEmpty());
}

void RelayProtocolTest::textLengthBound()
{
    RelayTestClient& silent = client();
    if (QTest::currentTestFailed())
        return;
    // 2049 units, ignored unread: were it read, it would close the unregistered connection, and
    // the registration below would draw no answer.
    QString end = QStringLiteral(R"({"type":"end","pad":"%1"})");
    // The 2 is the length of the %1 that the padding replaces: the text is 25 units with it and 23
    // without, so 2026 units of padding make 2049.
    end = end.arg(QString(2049 - (end.size() - 2), QLatin1Char('x')));
    QCOMPARE(end.size(), 2049);
    silent.sendText(end);
    QString const head = QStringLiteral(R"({"type":"register","token":"%1","pad":")").arg(testToken(1));
    QString const tail = QStringLiteral("\"}");
    QString const exact = head + QString(2048 - head.size() - tail.size(), QLatin1Char('x')) + tail;
    QCOMPARE(exact.size(), 2048);
    // One more x in the padding leaves a valid registration that is one unit too long. Had the
    // relay read it, "registered" would arrive and break the silence checked next.
    silent.sendText(QString(exact).insert(head.size(), QLatin1Char('x')));  // 2049 units: ignored unread
    QVERIFY(silent.quietFor(kQuietMs));
    QVERIFY(!silent.isClosed());
    // The same connection is still open and unregistered, so the text of exactly 2048 units can
    // register it.
    silent.sendText(exact);
    QCOMPARE(silent.nextType(), QStringLiteral("registered"));
}

void RelayProtocolTest::inviteRefusals_data()
{
    QTest::addColumn<QString>("target");  // "self", "busy", "nobody" or "free"
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("delivered");
    QTest::newRow("own ID") << QStringLiteral("self") << kCode << false;
    QTest::newRow("unknown ID") << QStringLiteral("nobody") << kCode << false;
    // The ID of a free client followed by a newline must not be matched to that client.
    QTest::newRow("ID with newline") << QStringLiteral("free+newline") << kCode << false;
    QTest::newRow("busy target") << QStringLiteral("busy") << kCode << false;
    QTest::newRow("code of 7") << QStringLiteral("free") << QString(7, QLatin1Char('c')) << false;
    QTest::newRow("code of 65") << QStringLiteral("free") << QString(65, QLatin1Char('c')) << false;
    QTest::newRow("code of 8") << QStringLiteral("free") << QString(8, QLatin1Char('c')) << true;
    QTest::newRow("code of 64") << QStringLiteral("free") << QString(64, QLatin1Char('c')) << true;
    // Letters outside ASCII are allowed: these eight take sixteen bytes in UTF-8 and must arrive
    // unchanged.
    QTest::newRow("code of 8 UTF-16 units") << QStringLiteral("free") << QString(8, QChar(0x0436)) << true;
}

void RelayProtocolTest::inviteRefusals()
{
    QFETCH(QString, target);
    QFETCH(QString, code);
    QFETCH(bool, delivered);
    RelayTestClient& viewer = registered(1);    // 000000002
    RelayTestClient& sharer = registered(2);    // 000000003
    RelayTestClient& other = registered(3);     // 000000004
    RelayTestClient& busyViewer = registered(4);  // 000000005
    if (QTest::currentTestFailed())
        return;
    // The pairing is only pending, not accepted, and that already makes `other` busy.
    QVERIFY(pair(busyViewer, other, QStringLiteral("000000004")));

    QString id = QStringLiteral("000000003");
    if (target == QLatin1String("self"))
        id = QStringLiteral("000000002");
    else if (target == QLatin1String("nobody"))
        id = QStringLiteral("000000099");
    else if (target == QLatin1String("busy"))
        id = QStringLiteral("000000004");
    else if (target == QLatin1String("free+newline"))
        id = QStringLiteral("000000003\n");
    viewer.send(invite(id, code));
    if (!delivered) {
        // The viewer gets the same "unavailable" for every refused row, so the answer does not
        // tell an unknown ID from a busy one or a bad code.
        QCOMPARE(viewer.nextType(), QStringLiteral("unavailable"));
        QVERIFY(nothingBefore(sharer));
        return;
    }
    QJsonObject const offered = sharer.next();
    QCOMPARE(offered.value(QStringLiteral("type")).toString(), QStringLiteral("invite"));
    // The sharer is shown the viewer's ID, 000000002, and not the ID the viewer typed.
    QCOMPARE(offered.value(QStringLiteral("id")).toString(), QStringLiteral("000000002"));
    QCOMPARE(offered.value(QStringLiteral("code")).toString(), code);
    QCOMPARE(viewer.nextType(), QStringLiteral("pending"));
}

void RelayProtocolTest::inviteSpacing()
{
    RelayTestClient& viewer = registered(1);
    RelayTestClient& sharer = registered(2);
    if (QTest::currentTestFailed())
        return;
    // The counted invites are those at 50000 and 53000. The one at 52999 comes 2999 ms after the
    // first and is refused; had it counted, the one at 53000 would be only 1 ms later and refused
    // too.
    now_ = 50000;
    viewer.send(invite(QStringLiteral("000000099"), kCode));  // counted, though nobody holds the ID
    QCOMPARE(viewer.nextType(), QStringLiteral("unavailable"));
    now_ += 2999;
    viewer.send(invite(QStringLiteral("000000003"), kCode));  // too soon: not counted
    QCOMPARE(viewer.nextType(), QStringLiteral("unavailable"));
    now_ += 1;
    QVERIFY(pair(viewer, sharer, QStringLiteral("000000003")));
    // Refused for being paired: the spacing stays with the last counted invite.
    now_ += 3000;
    viewer.send(invite(QStringLiteral("000000099"), kCode));
    QCOMPARE(viewer.nextType(), QStringLiteral("unavailable"));
    viewer.send(typed("end"));
    QCOMPARE(sharer.nextType(), QStringLiteral("ended"));
    QCOMPARE(viewer.nextType(), QStringLiteral("ended"));
    // Still at 56000, exactly 3000 ms after the counted invite at 53000. Had the invite refused a
    // moment ago been counted, no time would have passed and this one would fail.
    QVERIFY(pair(viewer, sharer, QStringLiteral("000000003")));
}

void RelayProtocolTest::acceptWindow_data()
{
    QTest::addColumn<qint64>("delay");
    QTest::addColumn<bool>("inTime");
    QTest::newRow("at once") << qint64(0) << true;
    // The limit itself is still in time: 30000 ms is accepted and 30001 ms is not.
    QTest::newRow("30000 ms") << qint64(30000) << true;
    QTest::newRow("30001 ms") << qint64(30001) << false;
}

void RelayProtocolTest::acceptWindow()
{
    QFETCH(qint64, delay);
    QFETCH(bool, inTime);
    auto [viewer, sharer] = invited();
    if (QTest::currentTestFailed())
        return;
    viewer.send(typed("accept"));  // the viewer cannot accept its own invite
    // Besides checking the silence, the wait lets the relay handle the viewer's "accept" before
    // the clock moves.
    QVERIFY(viewer.quietFor(kQuietMs));
    now_ += delay;
    // No sweep is run here, so in the late case it is the "accept" itself that finds the invite
    // expired and ends the pairing for both sides.
    sharer.send(typed("accept"));
    if (inTime) {
        QJsonObject const accepted = viewer.next();
        QCOMPARE(accepted.value(QStringLiteral("type")).toString(), QStringLiteral("accepted"));
        QCOMPARE(accepted.value(QStringLiteral("id")).toString(), QStringLiteral("000000003"));
        QCOMPARE(sharer.nextType(), QStringLiteral("sharing"));
        sharer.send(typed("accept"));  // already accepted: silence
        QVERIFY(sharer.quietFor(kQuietMs));
    } else {
        QCOMPARE(viewer.nextType(), QStringLiteral("ended"));
        QCOMPARE(sharer.nextType(), QStringLiteral("ended"));
    }
}

void RelayProtocolTest::unansweredInviteExpires()
{
    RelayTestClient& viewer = registered(1);
    RelayTestClient& sharer = registered(2);
    RelayTestClient& watcher = registered(3);
    RelayTestClient& watched = registered(4);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(pair(viewer, sharer, QStringLiteral("000000003")));
    QVERIFY(pair(watcher, watched, QStringLiteral("000000005")));
    // This pairing is as old as the unanswered one; only its acceptance sets it apart from what
    // the sweep removes.
    QVERIFY(accept(watcher, watched));
    now_ += 30000;
    // At exactly 30000 ms the sweep must keep the invite, the same limit as in acceptWindow; the
    // next millisecond ends it.
    relay_->sweepForTesting();
    QVERIFY(viewer.quietFor(kQuietMs));
    now_ += 1;
    relay_->sweepForTesting();
    QCOMPARE(viewer.nextType(), QStringLiteral("ended"));
    QCOMPARE(sharer.nextType(), QStringLiteral("ended"));
    // The wait on the first client also gave the second one time to receive, so quietFor(0) only
    // has to look at what has already come.
    QVERIFY2(watcher.quietFor(kQuietMs) && watched.quietFor(0), "an accepted pairing never expires");
}

void RelayProtocolTest::registrationDeadline()
{
    RelayTestClient& idle = client();
    // Connected as long as `idle`; registration is what exempts it from the deadline.
    RelayTestClient& member = registered(1);
    if (QTest::currentTestFailed())
        return;
    // Both clients connected at time 0. At 10000 ms the unregistered one may stay, at 10001 ms the
    // sweep closes it.
    now_ = 10000;
    relay_->sweepForTesting();
    QVERIFY(idle.quietFor(kQuietMs));
    QVERIFY(!idle.isClosed());
    now_ = 10001;
    relay_->sweepForTesting();
    QVERIFY(idle.waitClosed());
    QVERIFY(!member.isClosed());
}

void RelayProtocolTest::endingNotifiesBothSides()
{
    RelayTestClient& lone = registered(1);
    RelayTestClient& viewer = registered(2);
    RelayTestClient& sharer = registered(3);
    if (QTest::currentTestFailed())
        return;
    lone.send(typed("end"));
    QCOMPARE(lone.nextType(), QStringLiteral("ended"));
    QVERIFY(pair(viewer, sharer, QStringLiteral("000000004")));
    QVERIFY(accept(viewer, sharer));
    viewer.send(typed("end"));
    QCOMPARE(sharer.nextType(), QStringLiteral("ended"));
    QCOMPARE(viewer.nextType(), QStringLiteral("ended"));
    // Another pair's end must not reach a client that has no part in it.
    QVERIFY(lone.quietFor(0));
    // Both are unpaired again and may pair at once the other way round.
    now_ += 3000;
    // The former sharer now invites the former viewer, whose ID is 000000003, so neither role
    // sticks to a client.
    QVERIFY(pair(sharer, viewer, QStringLiteral("000000003")));
}

void RelayProtocolTest::rejectReachesTheViewerAsEnded()
{
    auto [viewer, sharer] = invited();
    if (QTest::currentTestFailed())
        return;
    sharer.send(typed("reject"));
    // The viewer hears "ended" just as it would after an "end"; nothing tells it that the sharer
    // refused.
    QCOMPARE(viewer.nextType(), QStringLiteral("ended"));
    QCOMPARE(sharer.nextType(), QStringLiteral("ended"));
}

void RelayProtocolTest::partnerGoneEndsAndFreesTheId_data()
{
    QTest::addColumn<bool>("sharerLeaves");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("sharer leaves a session") << true << true;
    QTest::newRow("viewer leaves a session") << false << true;
    QTest::newRow("viewer leaves a pending invite") << false << false;
}

void RelayProtocolTest::partnerGoneEndsAndFreesTheId()
{
    QFETCH(bool, sharerLeaves);
    QFETCH(bool, accepted);
    auto [viewer, sharer] = invited();
    if (QTest::currentTestFailed())
        return;
    if (accepted) {
        QVERIFY(accept(viewer, sharer));
    }
    // References to the same two clients, named by what they do in this row, so the steps below
    // serve all rows.
    RelayTestClient& leaving = sharerLeaves ? sharer : viewer;
    RelayTestClient& staying = sharerLeaves ? viewer : sharer;
    leaving.close();
    QCOMPARE(staying.nextType(), QStringLiteral("ended"));
    // No retry is needed here: by the time the partner hears "ended", the relay must have released
    // the ID of the one who left. An ID still held would answer this registration with
    // "duplicate".
    RelayTestClient& again = client();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(again.registerWith(testToken(sharerLeaves ? 2 : 1)),
             sharerLeaves ? QStringLiteral("000000003") : QStringLiteral("000000002"));
}

void RelayProtocolTest::forwardsOnlyAcceptedSharerFrames()
{
    auto [viewer, sharer] = invited();
    if (QTest::currentTestFailed())
        return;
    // Were this frame kept for later, it would be the first in viewer.frames() and fail the
    // comparison with `largest`.
    sharer.sendFrame(QByteArray("before acceptance"));
    QVERIFY(accept(viewer, sharer));
    viewer.sendFrame(QByteArray("from the viewer"));
    // Exactly at the size limit; badMessagesAffectNoOtherClient sends one byte more and loses its
    // connection.
    QByteArray const largest(0x80000, 'j');
    sharer.sendFrame(largest);
    QTRY_COMPARE_WITH_TIMEOUT(viewer.frames().size(), 1, 10000);
    QCOMPARE(viewer.frames().first(), largest);
    sharer.sendFrame(QByteArray("next"));
    QTRY_COMPARE_WITH_TIMEOUT(viewer.frames().size(), 2, 10000);
    QCOMPARE(viewer.frames().last(), QByteArray("next"));
    // The viewer's frame must not reach the sharer, and the sharer's own frames must not come back
    // to it.
    QVERIFY(sharer.frames().isEmpty());
}

void RelayProtocolTest::fullBacklogDropsFrames()
{
    // 20 MiB: far more than the loopback socket buffers (a few MiB each way) and the relay's
    // 1 MiB backlog can hold while the viewer reads nothing.
    constexpr quint32 kFrames = 40;
    // Numbers from 1000 on cannot be confused with the first 40 frames, which are 0 to 39.
    constexpr quint32 kLaterFrames = 1000;
    // This viewer speaks the protocol by hand, and the test takes its messages one at a time, in
    // the order they come.
    RawWebSocket viewer;
    QVERIFY(viewer.open(relay_->listeningPort(), "/"));
    sendJson(viewer, {{QStringLiteral("type"), QStringLiteral("register")}, {QStringLiteral("token"), testToken(1)}});
    QJsonObject answer;
    QVERIFY(nextMessage(viewer, &answer, nullptr));
    QCOMPARE(answer.value(QStringLiteral("id")).toString(), QStringLiteral("000000002"));
    RelayTestClient& sharer = registered(2);
    if (QTest::currentTestFailed())
        return;
    sendJson(viewer, invite(QStringLiteral("000000003"), kCode));
    QCOMPARE(sharer.nextType(), QStringLiteral("invite"));
    QVERIFY(nextMessage(viewer, &answer, nullptr));
    sharer.send(typed("accept"));
    QCOMPARE(sharer.nextType(), QStringLiteral("sharing"));
    QVERIFY(nextMessage(viewer, &answer, nullptr));
    QCOMPARE(answer.value(QStringLiteral("type")).toString(), QStringLiteral("accepted"));

    // The viewer takes nothing beyond a small buffer from here on.
    viewer.socket().setReadBufferSize(4096);
    for (quint32 n = 0; n < kFrames; ++n)
        sharer.sendFrame(numberedFrame(n));
    // The relay answers this after it has handled every frame before it.
    sharer.send(invite(QStringLiteral("000000002"), kCode));
    // The sharer is already paired, so its invite is certain to be refused. The refusal only
    // serves as a mark that the relay has worked through the sharer's queue.
    QCOMPARE(sharer.nextType(), QStringLiteral("unavailable"));

    // The viewer's refused invite is answered behind every frame the relay kept.
    sendJson(viewer, invite(QStringLiteral("000000003"), kCode));
    // 0 lifts the limit, so the viewer can take in what has been waiting.
    viewer.socket().setReadBufferSize(0);
    QList<quint32> arrived;
    QByteArray frame;
    // `answer` still holds "accepted"; unless it is emptied, the loop below would stop after the
    // first frame.
    answer = {};
    // Collects binary messages until the first text, the refusal queued behind them, fills
    // `answer`.
    while (nextMessage(viewer, &answer, &frame) && answer.isEmpty()) {
        arrived.append(frameNumber(frame));
        frame.clear();
    }
    QCOMPARE(answer.value(QStringLiteral("type")).toString(), QStringLiteral("unavailable"));
    // At least one frame arrived and at least one of the 40 was dropped. The numbers may have
    // gaps, but what is left must keep its order and begin with frame 0, which met an empty
    // backlog.
    QVERIFY2(!arrived.isEmpty() && arrived.size() < int(kFrames), qPrintable(QString::number(arrived.size())));
    QVERIFY(std::is_sorted(arrived.cbegin(), arrived.cend()));
    QCOMPARE(arrived.first(), 0u);

    // Once the backlog has drained, frames flow again.
    bool resumed = false;
    // A few attempts are allowed, and the first late frame to arrive ends the loop. The number is
    // checked because a remaining early frame would not show that forwarding has resumed.
    for (quint32 n = kLaterFrames; n < kLaterFrames + 20 && !resumed; ++n) {
        sharer.sendFrame(numberedFrame(n));
        resumed = nextMessage(viewer, nullptr, &frame) && frameNumber(frame) >= kLaterFrames;
    }
    QVERIFY(resumed);
}

void RelayProtocolTest::laggingViewerHoldsTheSharerBack()
{
    // As above, but the viewer stops reading only for a moment. The relay read the sharer on and
    // dropped what the full backlog could not take; now it does not read the sharer while the
    // backlog is full, so the frames sent meanwhile wait and all arrive, in order.
    constexpr quint32 kFrames = 40;
    auto [viewer, sharer] = invited();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(accept(viewer, sharer));
    viewer.socket().setReadBufferSize(4096);
    for (quint32 n = 0; n < kFrames; ++n)
        sharer.sendFrame(numberedFrame(n));
    // qWait keeps the event loop running, so the relay in this process goes on working while the
    // viewer takes almost nothing.
    QTest::qWait(200);
    viewer.socket().setReadBufferSize(0);
    // A single dropped frame would keep the count below 40 until the time runs out.
    QTRY_COMPARE_WITH_TIMEOUT(viewer.frames().size(), qsizetype(kFrames), 20000);
    // Frame n at position n excludes a gap, a repeat and a swap at once.
    for (quint32 n = 0; n < kFrames; ++n)
        QCOMPARE(frameNumber(viewer.frames().at(n)), n);
}

void RelayProtocolTest::connectionLimit()
{
    // None of these clients registers: an open connection takes up a place by itself.
    for (int i = 0; i < 32; ++i) {
        RelayTestClient& admitted = client();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!admitted.isClosed());
    }
    // Whether the relay completes the handshake before it closes does not matter: it closes.
    RelayTestClient& refused = unopened();
    refused.open(relay_->listeningPort());
    QVERIFY(refused.waitClosed());
    // One connection leaves and makes room for one more. The relay may notice this later than the
    // client does, so the attempt is repeated. The expected 000000002 also shows that the 32
    // unregistered connections used up no ID.
    clients_.front()->close();
    QVERIFY(clients_.front()->waitClosed());
    QVERIFY(QTest::qWaitFor([this] { return registersAs(40, QStringLiteral("000000002")); },
                            RelayTestClient::kWaitMs));
}

void RelayProtocolTest::refusesHandshakesWithAnOrigin()
{
    RelayTestClient browser(QStringLiteral("http://example.test"));
    QVERIFY(!browser.open(relay_->listeningPort()));

    // The second case is written by hand to send "Origin: null", which browsers send for pages
    // without an origin of their own. It counts as naming an origin.
    RawWebSocket raw;
    QVERIFY(raw.connectTo(relay_->listeningPort()));
    raw.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
              "Origin: null\r\n\r\n");
    QByteArray const answer = raw.takeReceived(1, RelayTestClient::kWaitMs);
    // The relay may refuse with an HTTP answer or by closing without one; only silence on an open
    // connection fails.
    QVERIFY2(!answer.isEmpty() || !raw.connected(), "the relay neither answered nor closed");
    // 101 is the status that completes a WebSocket handshake.
    QVERIFY2(!answer.contains("101"), answer.constData());

    // Without an origin the same handshake is served.
    RelayTestClient window;
    QVERIFY(window.open(relay_->listeningPort()));
}

void RelayProtocolTest::badMessagesAffectNoOtherClient()
{
    auto [viewer, sharer] = invited();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(accept(viewer, sharer));
    // Its ID is 000000004, after the viewer's 2 and the sharer's 3 from invited().
    RelayTestClient& stranger = registered(3);
    if (QTest::currentTestFailed())
        return;

    // Texts outside the protocol, from a third client and from both sides of the session.
    QStringList const texts{
        QStringLiteral("hello"),
        QStringLiteral(R"(["end"])"),
        QStringLiteral(R"({"type":5})"),
        QStringLiteral(R"({"type":"Ended"})"),
        QStringLiteral(R"({"type":"accept"})"),
        QStringLiteral(R"({"type":"register","token":"%1"})").arg(testToken(4)),
        QStringLiteral(R"({"type":"end","pad":"%1"})").arg(QString(2048, QLatin1Char('x'))),
    };
    // For the two paired clients the last text is the telling one: it is an "end" of more than
    // 2048 units, so it must go unread, or the session would be over.
    for (RelayTestClient* sender : {&stranger, &viewer, &sharer})
        for (QString const& text : texts)
            sender->sendText(text);
    // The stranger can neither join the session nor end it.
    stranger.send(invite(QStringLiteral("000000003"), kCode));
    // The sharer is busy, so the invite is refused. As the first text the stranger receives, the
    // refusal also shows that none of the texts above drew an answer.
    QCOMPARE(stranger.nextType(), QStringLiteral("unavailable"));
    stranger.send(typed("end"));
    QCOMPARE(stranger.nextType(), QStringLiteral("ended"));
    stranger.sendFrame(QByteArray("not forwarded"));
    stranger.sendFrame(QByteArray(0x80001, 's'));  // over the limit: the library drops the connection
    QVERIFY(stranger.waitClosed());

    // The session goes on untouched: frames flow, and the next text either side gets is its end.
    sharer.sendFrame(QByteArray("still shared"));
    // Exactly one frame: had the stranger's been forwarded, it would be in the list as well.
    QTRY_COMPARE_WITH_TIMEOUT(viewer.frames().size(), 1, RelayTestClient::kWaitMs);
    QCOMPARE(viewer.frames().first(), QByteArray("still shared"));
    // Checked here while the session is still up, and once more by cleanup() after it has ended.
    QVERIFY(relay_->invariantsHoldForTesting());
    viewer.send(typed("end"));
    // "ended" is the next text on both sides, so the bad messages left no answer waiting for
    // either of them.
    QCOMPARE(sharer.nextType(), QStringLiteral("ended"));
    QCOMPARE(viewer.nextType(), QStringLiteral("ended"));
}

// The .moc include below is needed because the Q_OBJECT class is declared in a .cpp file: without
// it the class's meta-object code would not be part of the program.
KRV_TEST_MAIN(RelayProtocolTest)
#include "test_relay_protocol.moc"
