// The local-mode window against a scripted relay: its device token under the data-protection
// stand-in, what it sends when, how it reacts to each relay message, the access password, the
// history, and which pictures it shows.
#include "app/client_window.h"
#include "central/monotonic_clock.h"
#include "core/settings_names.h"

#include "tests/fakes/fake_data_protection.h"
#include "tests/support/test_environment.h"

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTcpServer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

#include <memory>

using krv::Window;
using krv::test::FakeDataProtection;
using Call = krv::test::FakeDataProtection::Call;

namespace {

// An upper limit for things that must happen. The waits end as soon as their condition holds, so a
// large value costs time only when a test fails.
constexpr int kWaitMs = 10000;
// Time spent in full to show that nothing arrives, so it is kept short. Where possible the tests
// use ScriptedRelay::roundTrip instead, which proves the same by message order.
constexpr int kQuietMs = 300;
// The pause between connection attempts in the tests that wait for one, instead of 3000 ms.
constexpr int kFastRetryMs = 50;
// IDs are text of nine digits. The leading zeros matter: handled as a number, this one would
// shrink to "7" and no longer pass as an ID.
QString const kOwnId = QStringLiteral("000000007");
QString const kPeerId = QStringLiteral("000000042");
QString const kPassword = QStringLiteral("Secret-123");
// 64 lower-case hexadecimal digits, the only form the window takes over from the old plain-text
// setting. The same letters in upper case are used as a token it must replace.
QString const kLegacyToken = QString(64, QLatin1Char('c'));

// What the fake protection is expected to produce for a given plain text: eight header bytes, then
// the text unchanged. The length 8 is passed because the literal contains zero bytes, at the first
// of which a plain C string would end after four characters.
QByteArray fakeBlob(QByteArray const& plain) { return QByteArray("FKD1\0\0\0\0", 8) + plain; }

// Builds a one-colour JPEG. With `padTo` the result has exactly that many bytes, which lets a test
// hit a size limit without hunting for a picture that compresses to it. A picture already that
// long or longer is returned as it is.
QByteArray jpeg(int width, int height, QColor colour, qsizetype padTo = 0)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 80);
    if (padTo > bytes.size())
        bytes.append(QByteArray(padTo - bytes.size(), '\0'));  // after the end marker: ignored
    return bytes;
}

// The relay side of one window's connection, scripted by the test.
class ScriptedRelay {
public:
    // Port 0 lets the system choose a free port, which url() then reports. A fixed port is for the
    // test in which the window starts trying before anything listens there.
    explicit ScriptedRelay(quint16 port = 0) : server_(QStringLiteral("scripted"), QWebSocketServer::NonSecureMode)
    {
        server_.listen(QHostAddress::LocalHost, port);
        QObject::connect(&server_, &QWebSocketServer::newConnection, &server_, [this] {
            while (QWebSocket* socket = server_.nextPendingConnection()) {
                ++connections_;
                origins_.append(socket->origin());
                // Only the newest connection can be written to, and the one before it is deleted
                // here. The message list and the counters go on across connections, so a test can
                // follow a window through its retries.
                peer_.reset(socket);
                QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [this](QString const& text) {
                    received_.append(QJsonDocument::fromJson(text.toUtf8()).object());
                });
                QObject::connect(socket, &QWebSocket::disconnected, socket, [this] { ++disconnections_; });
            }
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/local").arg(server_.serverPort())); }

    // Counts all connections since the relay was created, not those open now. waitConnected(2)
    // therefore means that a second attempt has arrived, even if the first is long gone.
    bool waitConnected(int count = 1)
    {
        return QTest::qWaitFor([this, count] { return connections_ >= count; }, kWaitMs);
    }
    // Hands out messages in order of arrival, each one once. On a timeout the result is an empty
    // object, so nextType() gives an empty string and the comparison in the calling test fails.
    QJsonObject next()
    {
        if (!QTest::qWaitFor([this] { return taken_ < received_.size(); }, kWaitMs))
            return {};
        return received_.at(taken_++);
    }
    QString nextType() { return next().value(QStringLiteral("type")).toString(); }
    // True only if every message has been taken and none came during the pause. A message that
    // arrived earlier and was not taken makes it false too.
    bool quiet()
    {
        QTest::qWait(kQuietMs);
        return taken_ == received_.size();
    }
    // Sends an invite that the window always refuses (its ID is malformed) and takes the answer:
    // once the "reject" is here, the window has handled everything sent before the invite.
    // False when any other message came first.
    bool roundTrip()
    {
        send("invite", QStringLiteral("x"), QStringLiteral("x"));
        return nextType() == QLatin1String("reject");
    }
    // Needs a live connection, because peer_ is null until the first one has been accepted. Tests
    // call waitConnected() or openRegistered() first.
    void send(QJsonObject const& object)
    {
        peer_->sendTextMessage(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
    }
    void send(char const* type, QString const& id = QString(), QString const& code = QString())
    {
        QJsonObject object{{QStringLiteral("type"), QString::fromLatin1(type)}};
        // The test is for null, not for empty: a default QString() leaves the key out of the
        // message, while an empty but non-null string would be sent as "". Rows that pass
        // QString() therefore test a missing key.
        if (!id.isNull())
            object.insert(QStringLiteral("id"), id);
        if (!code.isNull())
            object.insert(QStringLiteral("code"), code);
        send(object);
    }
    void sendFrame(QByteArray const& frame) { peer_->sendBinaryMessage(frame); }
    void closePeer() { peer_->close(); }
    int connections() const { return connections_; }
    int disconnections() const { return disconnections_; }
    QStringList const& origins() const { return origins_; }

private:
    // Declared before peer_ so that it is destroyed after it. The accepted sockets are children of
    // the server, and if the server went first it would delete the socket that peer_ still owns.
    QWebSocketServer server_;
    std::unique_ptr<QWebSocket> peer_;
    QList<QJsonObject> received_;
    QStringList origins_;
    // Index of the first message in received_ that next() has not handed out. Messages stay in the
    // list, so received_.size() minus this is the number still waiting.
    qsizetype taken_ = 0;
    int connections_ = 0;
    int disconnections_ = 0;
};

} // namespace

// Drives one real window over a real WebSocket against the scripted relay, with stored settings
// and key protection under the test's control. A test usually opens the window, takes its
// "register", answers with an ID and then mixes clicks with relay messages. Window and relay run
// in the same thread and meet only in the event loop, so after sending something a test must wait
// for a visible effect, for an answer or for roundTrip() before it checks that a text stayed the
// same.
class LocalWindowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<FakeDataProtection> protection_;
    // Built from a plain pointer to protection_, so it has to be reset before the object it points
    // to.
    std::unique_ptr<krv::test::ScopedDataProtection> scoped_;
    std::unique_ptr<ScriptedRelay> relay_;
    std::unique_ptr<Window> window_;
    // Grows with each window opened by openWindow(), giving application names "Korvane-t1",
    // "Korvane-t2" and so on. Default-constructed QSettings depend on that name, so neither tests
    // nor data rows see each other's token, history or theme.
    int profile_ = 0;

    // Opens a window under a fresh profile, after `prepare` has set its stored settings.
    template <typename Prepare>
    void openWindow(Prepare prepare)
    {
        // Must come before the QSettings below, which take their file from the names set at that
        // moment. The inner block then writes and closes the prepared settings before the window
        // is constructed and reads them.
        QCoreApplication::setApplicationName(QStringLiteral("Korvane-t%1").arg(++profile_));
        {
            QSettings stored;
            prepare(stored);
            stored.sync();
        }
        window_ = std::make_unique<Window>(relay_->url());
        window_->show();
    }
    void openWindow()
    {
        openWindow([](QSettings&) {});
    }
    // Opens a window and lets the relay register it as kOwnId.
    void openRegistered()
    {
        // Takes the "register" message off the queue, so the next one a test reads is its own.
        // Waiting for the ID label, and not just sending "registered", makes sure the window has
        // handled the answer before the test clicks anything.
        openWindow();
        QVERIFY(relay_->waitConnected());
        QCOMPARE(relay_->nextType(), QStringLiteral("register"));
        relay_->send("registered", kOwnId);
        QTRY_COMPARE_WITH_TIMEOUT(label("deviceIdLabel"), kOwnId, kWaitMs);
    }
    template <typename T = QWidget>
    T* widget(char const* name)
    {
        // Finds widgets by object name and gives null for an unknown name or a wrong type. The
        // short forms below use the result directly, so renaming an object in the window has to be
        // followed here.
        return window_->findChild<T*>(QLatin1String(name));
    }
    QString label(char const* name) { return widget<QLabel>(name)->text(); }
    QPushButton* button(char const* name) { return widget<QPushButton>(name); }
    QLineEdit* field(char const* name) { return widget<QLineEdit>(name); }
    // The button is a toggle: this opens access only while it is closed, and a second click closes
    // it again. An empty password makes the window draw one itself.
    void arm(QString const& password)
    {
        field("hostPassword")->setText(password);
        button("armButton")->click();
    }
    // The window asks kPeerId for a view, and the relay lets it watch.
    void startViewing()
    {
        // Needs a registered window with no session. The invite is taken off the queue here.
        // Afterwards the window is viewing, so binary messages count as pictures and the peer is
        // in the history.
        field("targetId")->setText(kPeerId);
        field("peerPassword")->setText(kPassword);
        button("connectButton")->click();
        QCOMPARE(relay_->nextType(), QStringLiteral("invite"));
        relay_->send("pending");
        relay_->send("accepted", kPeerId);
        QTRY_COMPARE_WITH_TIMEOUT(label("sessionLabel"), QStringLiteral("Подключено к ") + kPeerId, kWaitMs);
    }
    // Null while no request is waiting, so tests use it both to wait for the dialog and to show
    // that there is none.
    QMessageBox* requestBox() { return window_->findChild<QMessageBox*>(); }

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QLatin1String(krv::kSettingsOrganization));
        // Pins the normal pause of 3000 ms. cleanup() passes 0 as well, so that the 50 ms some
        // tests set does not carry over into the next one.
        QCOMPARE(Window::setReconnectIntervalForTesting(0), 3000);
    }
    void init()
    {
        // Runs before each test and each data row, so the call counts of the protection and the
        // connection counts of the relay start at zero. The protection is in place before any
        // window is opened.
        protection_ = std::make_unique<FakeDataProtection>();
        scoped_ = std::make_unique<krv::test::ScopedDataProtection>(protection_.get());
        relay_ = std::make_unique<ScriptedRelay>();
    }
    void cleanup()
    {
        Window::setReconnectIntervalForTesting(0);
        // Done before the window goes: the clock function set by wrongCodesLockInvitesOut refers
        // to a local variable of that test, which no longer exists once the test has returned.
        krv::MonotonicClock::setSourceForTesting({});
        // The window goes before the relay, otherwise it would see its connection drop and begin
        // to retry during the teardown.
        window_.reset();
        relay_.reset();
        scoped_.reset();
        protection_.reset();
    }

    void deviceToken_data();
    void deviceToken();
    void tokenSurvivesAReconnect();
    void tokenIsUsedOnlyOnceStored();
    void settingsArePrivate();
    void keyFailureStaysVisible();
    void registeredNeedsANineDigitId_data();
    void registeredNeedsANineDigitId();
    void duplicateThenOffline();
    void waitsForTheRelay();
    void copyAndShowButtons();
    void armPassword_data();
    void armPassword();
    void invitesThatAreRejected_data();
    void invitesThatAreRejected();
    void acceptedNeedsANineDigitId_data();
    void acceptedNeedsANineDigitId();
    void peerTextsArePlain_data();
    void peerTextsArePlain();
    void wrongCodesLockInvitesOut_data();
    void wrongCodesLockInvitesOut();
    void ownerAllowsThenSharing();
    void ownerRefuses();
    void lateDialogAnswerIsIgnored();
    void outgoingRequest_data();
    void outgoingRequest();
    void strayMessagesChangeNothing();
    void history();
    void frames_data();
    void frames();
    void resizeRescalesTheLastPicture();
    void closingSendsEnd();
    void theme();
};

void LocalWindowTest::deviceToken_data()
{
    QTest::addColumn<QVariant>("storedBlob");    // Base64 text under "deviceTokenDpapi", or none
    QTest::addColumn<QVariant>("legacy");        // "deviceToken", or none
    QTest::addColumn<int>("failing");            // -1 none, else the Call that fails
    QTest::addColumn<bool>("unwritable");        // the settings file cannot be written
    QTest::addColumn<QString>("expected");       // "new", "legacy", "stored" or "none"

    QString const storedToken = QString(64, QLatin1Char('d'));
    // An invalid QVariant means that the key is not written at all. That differs from
    // QVariant(QString()) in the "empty stored blob" row, where the key exists with an empty value
    // and must not be mistaken for a first start.
    QVariant const none;
    QTest::newRow("first start") << none << none << -1 << false << QStringLiteral("new");
    QTest::newRow("legacy token kept") << none << QVariant(kLegacyToken) << -1 << false << QStringLiteral("legacy");
    QTest::newRow("legacy upper case replaced") << none << QVariant(kLegacyToken.toUpper()) << -1 << false
                                                << QStringLiteral("new");
    QTest::newRow("stored token opened") << QVariant(QString::fromLatin1(fakeBlob(storedToken.toLatin1()).toBase64()))
                                         << none << -1 << false << QStringLiteral("stored");
    // The blob opens, but what is inside is not a token. The window must then neither register nor
    // draw a new token, since a new one would replace what is stored.
    QTest::newRow("stored blob of no token")
        << QVariant(QString::fromLatin1(fakeBlob("not a token").toBase64())) << none << -1 << false
        << QStringLiteral("none");
    QTest::newRow("empty stored blob") << QVariant(QString()) << none << -1 << false << QStringLiteral("none");
    // A legacy token is present as well, to show that it is not used as a way out when the sealed
    // one fails to open.
    QTest::newRow("stored blob that does not open")
        << QVariant(QString::fromLatin1(fakeBlob(storedToken.toLatin1()).toBase64())) << QVariant(kLegacyToken)
        << int(Call::Unprotect) << false << QStringLiteral("none");
    QTest::newRow("protection fails") << none << QVariant(kLegacyToken) << int(Call::Protect) << false
                                      << QStringLiteral("none");
    QTest::newRow("store cannot be written") << none << none << -1 << true << QStringLiteral("none");
}

void LocalWindowTest::deviceToken()
{
    QFETCH(QVariant, storedBlob);
    QFETCH(QVariant, legacy);
    QFETCH(int, failing);
    QFETCH(bool, unwritable);
    QFETCH(QString, expected);
    if (failing >= 0)
        protection_->setFailure(Call(failing), krv::status::kInvalidData);
    QString storePath;
    openWindow([&](QSettings& stored) {
        if (storedBlob.isValid())
            stored.setValue(QStringLiteral("deviceTokenDpapi"), storedBlob);
        if (legacy.isValid())
            stored.setValue(QStringLiteral("deviceToken"), legacy);
        storePath = stored.fileName();
        // The folder is made inside the preparation step, so the path is already blocked when the
        // window tries to store its token.
        if (unwritable)
            QDir().mkpath(storePath);  // a folder in the file's place fails every flush
    });
    QVERIFY(relay_->waitConnected());
    if (expected == QLatin1String("none")) {
        // Without a usable token the window connects and then leaves by itself, having sent
        // nothing. The normal retry pause of 3000 ms is kept here, so exactly one disconnection is
        // seen and the quiet period falls before the next attempt.
        QTRY_COMPARE_WITH_TIMEOUT(relay_->disconnections(), 1, kWaitMs);
        QVERIFY(relay_->quiet());
        if (!unwritable) {
            QSettings stored;
            // Read through new settings of the same profile. In the row where protection fails
            // nothing was stored, and both sides are invalid: the failed attempt must not leave a
            // key behind.
            QCOMPARE(stored.value(QStringLiteral("deviceTokenDpapi")), storedBlob);  // never replaced
        } else {
            QDir(storePath).removeRecursively();
        }
        return;
    }
    QJsonObject const registration = relay_->next();
    QCOMPARE(registration.value(QStringLiteral("type")).toString(), QStringLiteral("register"));
    QString const token = registration.value(QStringLiteral("token")).toString();
    // The length is checked apart from the pattern below, because $ also matches in front of a
    // final line break and would accept 65 characters.
    QCOMPARE(token.size(), 64);
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(token).hasMatch());
    if (expected == QLatin1String("legacy"))
        QCOMPARE(token, kLegacyToken);
    if (expected == QLatin1String("stored")) {
        QCOMPARE(token, QString(64, QLatin1Char('d')));
        // A token that was already sealed is opened and used without being sealed again.
        QCOMPARE(protection_->calls(Call::Protect), 0);
        QCOMPARE(protection_->releasedUnzeroed(), 0);
        return;
    }
    QSettings stored;
    // For a new token and for a legacy one alike, the plain-text key has to be gone and the sealed
    // value has to hold exactly the token that was registered. Otherwise the next start would
    // register as a different device.
    QVERIFY(!stored.contains(QStringLiteral("deviceToken")));
    QByteArray const sealed = QByteArray::fromBase64(stored.value(QStringLiteral("deviceTokenDpapi")).toString().toLatin1());
    QCOMPARE(sealed, fakeBlob(token.toLatin1()));
    QCOMPARE(protection_->lastDescription(), QStringLiteral("Korvane device"));
    QCOMPARE(protection_->lastFlags(), krv::DataProtection::kUiForbidden);
}

void LocalWindowTest::tokenSurvivesAReconnect()
{
    Window::setReconnectIntervalForTesting(kFastRetryMs);
    openWindow();
    QVERIFY(relay_->waitConnected());
    QString const first = relay_->next().value(QStringLiteral("token")).toString();
    relay_->closePeer();
    QTRY_COMPARE_WITH_TIMEOUT(label("statusPill"), QStringLiteral("●  Не в сети"), kWaitMs);
    QCOMPARE(label("messageLabel"), QStringLiteral("Сервер недоступен. Повторная попытка через несколько секунд."));
    QVERIFY(relay_->waitConnected(2));  // the next attempt
    QCOMPARE(relay_->next().value(QStringLiteral("token")).toString(), first);
    // One call each for two connections: the first attempt seals the new token, the second opens
    // the stored one. A second Protect would mean that the window had made or stored a token
    // again.
    QCOMPARE(protection_->calls(Call::Protect), 1);
    QCOMPARE(protection_->calls(Call::Unprotect), 1);
    // The window's handshake must name no origin, on the first attempt and on the retry. The
    // end-to-end test shows that the real relay refuses a handshake that names one.
    QVERIFY(relay_->origins().at(0).isEmpty() && relay_->origins().at(1).isEmpty());
}

void LocalWindowTest::tokenIsUsedOnlyOnceStored()
{
    Window::setReconnectIntervalForTesting(kFastRetryMs);
    QString storePath;
    openWindow([&](QSettings& stored) {
        storePath = stored.fileName();
        QDir().mkpath(storePath);  // a folder in the file's place fails every flush
    });
    // The retries after the failed store register with no token that never reached the disk.
    QVERIFY(relay_->waitConnected(3));
    // Three connections that were all closed again, with nothing received, show that a failed
    // write does not leave a token in memory for a later attempt to use.
    QTRY_VERIFY_WITH_TIMEOUT(relay_->disconnections() >= 3, kWaitMs);
    QVERIFY(relay_->quiet());
    QVERIFY(QDir(storePath).removeRecursively());
    QJsonObject const registration = relay_->next();  // a later attempt, once the store is repaired
    QCOMPARE(registration.value(QStringLiteral("type")).toString(), QStringLiteral("register"));
    QString const token = registration.value(QStringLiteral("token")).toString();
    QSettings stored(storePath, QSettings::IniFormat);
    QCOMPARE(QByteArray::fromBase64(stored.value(QStringLiteral("deviceTokenDpapi")).toString().toLatin1()),
             fakeBlob(token.toLatin1()));
}

void LocalWindowTest::settingsArePrivate()
{
    QString storePath;
    openWindow([&](QSettings& stored) {
        storePath = stored.fileName();
        stored.setValue(QStringLiteral("darkTheme"), false);
        // The file has to exist before its permissions can be widened, hence the flush here. The
        // window then starts from a file that others may read and must narrow it.
        stored.sync();
        QFile::setPermissions(storePath, QFile::permissions(storePath) | QFileDevice::ReadOther);
    });
    QVERIFY(relay_->waitConnected());
    QCOMPARE(relay_->nextType(), QStringLiteral("register"));  // the sealed token is written by now
    QVERIFY(krv::test::isOwnerOnly(storePath));
    QVERIFY(krv::test::isOwnerOnly(QFileInfo(storePath).absolutePath()));
}

void LocalWindowTest::keyFailureStaysVisible()
{
    QString const keyFailure = QStringLiteral("Не удалось открыть локальный ключ устройства.");
    Window::setReconnectIntervalForTesting(kFastRetryMs);
    protection_->setFailure(Call::Protect, krv::status::kInvalidData);
    openWindow();
    QVERIFY(relay_->waitConnected(2));
    QTRY_VERIFY_WITH_TIMEOUT(relay_->disconnections() >= 2, kWaitMs);
    // An ordinary lost connection puts "Сервер недоступен…" here, as tokenSurvivesAReconnect
    // shows. After a key failure the window closes the connection itself, and that must not cover
    // the real reason, not even after several retries.
    QCOMPARE(label("messageLabel"), keyFailure);
    QCOMPARE(label("statusPill"), QStringLiteral("●  Не в сети"));
    // The key works again: the next connection registers and the text says so.
    protection_->setFailure(Call::Protect, std::nullopt);
    QCOMPARE(relay_->nextType(), QStringLiteral("register"));
    relay_->send("registered", kOwnId);
    QTRY_COMPARE_WITH_TIMEOUT(label("messageLabel"),
                              QStringLiteral("Локальный сервер подключён. Можно открыть доступ или подключиться."),
                              kWaitMs);
}

void LocalWindowTest::registeredNeedsANineDigitId_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("taken");
    QTest::newRow("nine digits") << kOwnId << true;
    QTest::newRow("eight digits") << QStringLiteral("12345678") << false;
    QTest::newRow("ten digits") << QStringLiteral("1234567890") << false;
    QTest::newRow("letter") << QStringLiteral("12345678a") << false;
    // Ten characters whose first nine are digits. A pattern ending in $ would accept them, so this
    // row makes sure the whole string is checked.
    QTest::newRow("trailing newline") << QStringLiteral("123456789\n") << false;
}

void LocalWindowTest::registeredNeedsANineDigitId()
{
    QFETCH(QString, id);
    QFETCH(bool, taken);
    openWindow();
    QVERIFY(relay_->waitConnected());
    QCOMPARE(relay_->nextType(), QStringLiteral("register"));
    relay_->send("registered", id);
    if (taken) {
        QTRY_COMPARE_WITH_TIMEOUT(label("deviceIdLabel"), id, kWaitMs);
        QCOMPARE(label("statusPill"), QStringLiteral("●  В сети"));
        QCOMPARE(widget<QLabel>("statusPill")->property("role").toString(), QStringLiteral("ok"));
        QVERIFY(button("armButton")->isEnabled() && button("connectButton")->isEnabled());
        QVERIFY(!button("endButton")->isEnabled());
    } else {
        // An invalid ID makes the window drop the connection. It does not stay connected under an
        // ID it cannot show, and access cannot be opened.
        QTRY_COMPARE_WITH_TIMEOUT(relay_->disconnections(), 1, kWaitMs);
        QCOMPARE(label("deviceIdLabel"), QStringLiteral("—"));
        QVERIFY(!button("armButton")->isEnabled());
    }
}

void LocalWindowTest::duplicateThenOffline()
{
    Window::setReconnectIntervalForTesting(kFastRetryMs);
    openWindow();
    QVERIFY(relay_->waitConnected());
    relay_->send("duplicate");
    QTRY_COMPARE_WITH_TIMEOUT(label("statusPill"), QStringLiteral("●  Конфликт ID"), kWaitMs);
    QCOMPARE(label("messageLabel"), QStringLiteral("Устройство с этим ID уже подключено."));
    // The conflict is not final: when the connection goes, the pill changes to offline and the
    // usual retries follow.
    relay_->closePeer();
    QTRY_COMPARE_WITH_TIMEOUT(label("statusPill"), QStringLiteral("●  Не в сети"), kWaitMs);
    QVERIFY(relay_->waitConnected(2));
}

void LocalWindowTest::waitsForTheRelay()
{
    Window::setReconnectIntervalForTesting(kFastRetryMs);
    quint16 port = 0;
    {
        // Finds a free port and releases it at the end of the block, so the window's first
        // attempts meet a port where nothing listens. The scripted relay takes over the same port
        // later.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    relay_.reset();
    QCoreApplication::setApplicationName(QStringLiteral("Korvane-late"));
    // Built by hand because openWindow() asks relay_ for its address, and there is no relay at
    // this point.
    window_ = std::make_unique<Window>(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    QTRY_COMPARE_WITH_TIMEOUT(label("statusPill"), QStringLiteral("●  Не в сети"), kWaitMs);
    QVERIFY(!button("armButton")->isEnabled() && !button("copyButton")->isEnabled());
    relay_ = std::make_unique<ScriptedRelay>(port);
    QVERIFY(relay_->waitConnected());  // the next attempt
    QCOMPARE(relay_->nextType(), QStringLiteral("register"));
}

void LocalWindowTest::copyAndShowButtons()
{
    openRegistered();
    button("copyButton")->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), kOwnId);
    QCOMPARE(button("copyButton")->text(), QStringLiteral("Скопировано"));
    // The label changes back by itself after a while, so this waits for it without clicking.
    QTRY_COMPARE_WITH_TIMEOUT(button("copyButton")->text(), QStringLiteral("Копировать"), kWaitMs);

    QVERIFY(!button("showPeerButton")->isEnabled());
    field("peerPassword")->setText(kPassword);
    QVERIFY(button("showPeerButton")->isEnabled());
    button("showPeerButton")->click();
    QCOMPARE(field("peerPassword")->echoMode(), QLineEdit::Normal);
    QCOMPARE(button("showPeerButton")->text(), QStringLiteral("Скрыть"));
    button("showPeerButton")->click();
    QCOMPARE(field("peerPassword")->echoMode(), QLineEdit::Password);

    button("generateButton")->click();
    QCOMPARE(field("hostPassword")->text().size(), 12);
    button("showHostButton")->click();
    QCOMPARE(field("hostPassword")->echoMode(), QLineEdit::Normal);
    // Opening and closing access puts the field back to hidden and empty.
    button("armButton")->click();
    button("armButton")->click();
    QCOMPARE(label("messageLabel"), QStringLiteral("Доступ закрыт."));
    QCOMPARE(field("hostPassword")->text(), QString());
    QCOMPARE(field("hostPassword")->echoMode(), QLineEdit::Password);
    QCOMPARE(button("showHostButton")->text(), QStringLiteral("Показать"));
}

void LocalWindowTest::armPassword_data()
{
    // The limits are 8 and 64 characters. 65 cannot be refused because the input field cuts the
    // text first, so that row opens access under the first 64.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("opens");
    QTest::newRow("empty draws one") << QString() << true;
    QTest::newRow("1") << QStringLiteral("a") << false;
    QTest::newRow("7") << QStringLiteral("1234567") << false;
    QTest::newRow("8") << QStringLiteral("12345678") << true;
    QTest::newRow("64") << QString(64, QLatin1Char('p')) << true;
    QTest::newRow("65 is cut to 64 by the field") << QString(65, QLatin1Char('p')) << true;
}

void LocalWindowTest::armPassword()
{
    QFETCH(QString, typed);
    QFETCH(bool, opens);
    openRegistered();
    arm(typed);
    if (!opens) {
        QCOMPARE(label("messageLabel"), QStringLiteral("Пароль должен содержать от 8 до 64 символов."));
        QCOMPARE(label("accessLabel"), QStringLiteral("Доступ закрыт"));
        return;
    }
    QString const open = field("hostPassword")->text();
    if (typed.isEmpty()) {
        QCOMPARE(open.size(), 12);
        QVERIFY(QRegularExpression(QStringLiteral("^[A-HJ-NP-Z2-9]{12}$")).match(open).hasMatch());
    } else {
        QCOMPARE(open, typed.left(64));
    }
    QCOMPARE(label("accessLabel"), QStringLiteral("Доступ открыт · требуется подтверждение"));
    QCOMPARE(label("messageLabel"), QStringLiteral("Ожидание запроса. Экран пока не передаётся."));
    QCOMPARE(button("armButton")->text(), QStringLiteral("Закрыть доступ"));
    QCOMPARE(button("armButton")->property("role").toString(), QStringLiteral("danger"));
    // The password in use cannot be edited while access is open, so the field keeps showing the
    // one that invites are compared with.
    QVERIFY(!field("hostPassword")->isEnabled() && !button("generateButton")->isEnabled());

    // The access is taken under exactly that password.
    relay_->send("invite", kPeerId, open);
    QTRY_VERIFY_WITH_TIMEOUT(requestBox() != nullptr, kWaitMs);

    button("armButton")->setEnabled(true);  // disabled while the request waits; the handler still refuses
    button("armButton")->click();
    QCOMPARE(label("accessLabel"), QStringLiteral("Доступ открыт · требуется подтверждение"));
}

void LocalWindowTest::invitesThatAreRejected_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("armed");
    QTest::newRow("one letter differs") << kPeerId << QStringLiteral("Secret-124") << true;
    QTest::newRow("case differs") << kPeerId << QStringLiteral("secret-123") << true;
    QTest::newRow("longer") << kPeerId << QStringLiteral("Secret-1234") << true;
    // The null string makes send() leave "code" out of the message, so this row covers an invite
    // without any code.
    QTest::newRow("empty code") << kPeerId << QString() << true;
    QTest::newRow("eight-digit id") << QStringLiteral("00000042") << kPassword << true;
    QTest::newRow("id with newline") << QStringLiteral("000000042\n") << kPassword << true;
    QTest::newRow("access closed") << kPeerId << kPassword << false;
}

void LocalWindowTest::invitesThatAreRejected()
{
    QFETCH(QString, id);
    QFETCH(QString, code);
    QFETCH(bool, armed);
    openRegistered();
    if (armed)
        arm(kPassword);
    // Recorded after arming, since opening access changes these texts itself. The same three are
    // compared again once the rejection and its echo have been handled.
    QString const message = label("messageLabel");
    QString const access = label("accessLabel");
    QString const status = label("statusPill");
    relay_->send("invite", id, code);
    QCOMPARE(relay_->nextType(), QStringLiteral("reject"));
    // The relay answers the rejection with "ended": the window keeps its access and its texts.
    relay_->send("ended");
    QVERIFY(relay_->roundTrip());
    QVERIFY(requestBox() == nullptr);
    QCOMPARE(label("messageLabel"), message);
    QCOMPARE(label("accessLabel"), access);
    QCOMPARE(label("statusPill"), status);
    // An invite refused by the window itself costs the owner nothing: the password stays and
    // access remains open. This differs from ownerRefuses, where the owner's own "no" closes it.
    QCOMPARE(field("hostPassword")->text(), armed ? kPassword : QString());
}

void LocalWindowTest::acceptedNeedsANineDigitId_data()
{
    QTest::addColumn<QString>("id");
    QTest::newRow("markup") << QStringLiteral("<b>000000042</b>");
    QTest::newRow("eight digits") << QStringLiteral("00000042");
    QTest::newRow("trailing newline") << QStringLiteral("000000042\n");
    QTest::newRow("missing") << QString();
}

void LocalWindowTest::acceptedNeedsANineDigitId()
{
    QFETCH(QString, id);
    openRegistered();
    field("targetId")->setText(kPeerId);
    field("peerPassword")->setText(kPassword);
    button("connectButton")->click();
    QCOMPARE(relay_->nextType(), QStringLiteral("invite"));
    relay_->send("accepted", id);
    // A relay that names no valid peer is left, like one that names no valid own ID.
    QTRY_COMPARE_WITH_TIMEOUT(relay_->disconnections(), 1, kWaitMs);
    QCOMPARE(label("sessionLabel"), QStringLiteral("Ожидание подключения"));
    // The profile is new, so the key exists only if the window recorded the bad peer.
    QVERIFY(!QSettings().contains(QStringLiteral("history")));
}

void LocalWindowTest::peerTextsArePlain_data()
{
    QTest::addColumn<QString>("name");
    for (char const* name : {"messageLabel", "deviceIdLabel", "sessionLabel", "statusPill", "accessLabel"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void LocalWindowTest::peerTextsArePlain()
{
    QFETCH(QString, name);
    openWindow();
    // These labels can show text that comes from the relay. With Qt's default format a label
    // guesses whether its text is rich text, and an ID such as "<b>…</b>" would be rendered as
    // markup. The temporary byte array lives until the end of the statement, so the pointer into
    // it stays valid during the lookup.
    QCOMPARE(widget<QLabel>(name.toLatin1().constData())->textFormat(), Qt::PlainText);
}

void LocalWindowTest::wrongCodesLockInvitesOut_data()
{
    QTest::addColumn<QList<int>>("wrongAt");  // seconds at which a wrong code arrives
    QTest::addColumn<int>("rightAt");         // and then the right one
    QTest::addColumn<bool>("asked");          // whether the owner is asked
    QTest::newRow("seven wrong") << QList<int>{0, 1, 2, 3, 4, 5, 6} << 7 << true;
    // Eight wrong codes within a minute lock invites out, even those with the right code. The
    // minute runs from the first wrong code: with codes at 0 to 7 s, the right one is refused at
    // 59 s and reaches the owner at 60 s, not only at 67 s.
    QTest::newRow("eight wrong") << QList<int>{0, 1, 2, 3, 4, 5, 6, 7} << 8 << false;
    QTest::newRow("eight wrong, right at the minute's end") << QList<int>{0, 1, 2, 3, 4, 5, 6, 7} << 59 << false;
    QTest::newRow("eight wrong, right after the minute") << QList<int>{0, 1, 2, 3, 4, 5, 6, 7} << 60 << true;
    // Also eight wrong codes, but spread out. When the last one comes at 61 s the one from 0 s no
    // longer counts, so at most seven fall into one minute and the right code gets through.
    QTest::newRow("eight wrong over more than a minute") << QList<int>{0, 10, 20, 30, 40, 50, 60, 61} << 62 << true;
}

void LocalWindowTest::wrongCodesLockInvitesOut()
{
    QFETCH(QList<int>, wrongAt);
    QFETCH(int, rightAt);
    QFETCH(bool, asked);
    qint64 nowMs = 1000000;
    qint64 const start = nowMs;
    // The window reads this variable through the reference, so the test moves time by assigning to
    // it and never has to wait a minute. It is set before the window opens, so the window sees no
    // jump from the real clock.
    krv::MonotonicClock::setSourceForTesting([&nowMs] { return nowMs; });
    openRegistered();
    arm(kPassword);
    for (int second : wrongAt) {
        nowMs = start + qint64(second) * 1000;
        relay_->send("invite", kPeerId, QStringLiteral("Guess-000"));
        // Taking the answer before the clock moves on ties each wrong code to its own second.
        // Without it, several codes could still be under way and all be counted at a later time.
        QCOMPARE(relay_->nextType(), QStringLiteral("reject"));
    }
    nowMs = start + qint64(rightAt) * 1000;
    relay_->send("invite", kPeerId, kPassword);
    if (asked) {
        QTRY_VERIFY_WITH_TIMEOUT(requestBox() != nullptr, kWaitMs);
        return;
    }
    QCOMPARE(relay_->nextType(), QStringLiteral("reject"));
    QVERIFY(requestBox() == nullptr);
    QCOMPARE(label("messageLabel"),
             QStringLiteral("Слишком много неверных паролей: запросы на подключение не принимаются до конца минуты."));
    QCOMPARE(label("accessLabel"), QStringLiteral("Доступ открыт · требуется подтверждение"));
}

void LocalWindowTest::ownerAllowsThenSharing()
{
    openRegistered();
    arm(kPassword);
    // Sent while access is open but nobody has been accepted. The window must not start sharing,
    // and the invite that follows must still be treated as a new request.
    relay_->send("sharing");  // without an acceptance: nothing
    relay_->send("invite", kPeerId, kPassword);
    QTRY_VERIFY_WITH_TIMEOUT(requestBox() != nullptr, kWaitMs);
    QCOMPARE(label("statusPill"), QStringLiteral("●  Запрос доступа"));
    QCOMPARE(label("messageLabel"), QStringLiteral("Входящий запрос от ") + kPeerId);
    QMessageBox* box = requestBox();
    QCOMPARE(box->windowTitle(), QStringLiteral("Входящее подключение"));
    QCOMPARE(box->text(), QStringLiteral("Устройство %1 запрашивает просмотр вашего экрана.").arg(kPeerId));
    // Refusing is the default, so pressing Return by habit does not show the screen to anyone.
    QCOMPARE(box->defaultButton(), box->button(QMessageBox::No));
    QCOMPARE(box->button(QMessageBox::Yes)->text(), QStringLiteral("Разрешить просмотр"));
    QCOMPARE(box->button(QMessageBox::No)->text(), QStringLiteral("Отклонить"));
    QCOMPARE(box->windowModality(), Qt::WindowModal);

    // A second invite while the first waits is refused without a second dialog.
    relay_->send("invite", kPeerId, kPassword);
    QCOMPARE(relay_->nextType(), QStringLiteral("reject"));

    box->button(QMessageBox::Yes)->click();
    QCOMPARE(relay_->nextType(), QStringLiteral("accept"));
    QCOMPARE(label("messageLabel"), QStringLiteral("Устанавливается сеанс…"));
    // Access closes as soon as one request is allowed. The password serves a single session, and
    // the next one needs the owner to open access again.
    QCOMPARE(label("accessLabel"), QStringLiteral("Доступ закрыт"));
    relay_->send("sharing");
    QTRY_COMPARE_WITH_TIMEOUT(label("statusPill"), QStringLiteral("●  Экран транслируется"), kWaitMs);
    QCOMPARE(label("sessionLabel"), QStringLiteral("Исходящая демонстрация"));
    QVERIFY(button("endButton")->isEnabled() && !button("connectButton")->isEnabled());
    relay_->send("ended");
    QTRY_COMPARE_WITH_TIMEOUT(label("messageLabel"), QStringLiteral("Сеанс завершён."), kWaitMs);
    QCOMPARE(label("statusPill"), QStringLiteral("●  В сети"));
}

void LocalWindowTest::ownerRefuses()
{
    openRegistered();
    arm(kPassword);
    relay_->send("invite", kPeerId, kPassword);
    QTRY_VERIFY_WITH_TIMEOUT(requestBox() != nullptr, kWaitMs);
    requestBox()->button(QMessageBox::No)->click();
    QCOMPARE(relay_->nextType(), QStringLiteral("reject"));
    QCOMPARE(label("messageLabel"), QStringLiteral("Запрос отклонён."));
    // A refusal by the owner uses up the access as well, just as an acceptance does.
    QCOMPARE(label("accessLabel"), QStringLiteral("Доступ закрыт"));
    relay_->send("ended");  // the relay's answer to the rejection
    QVERIFY(relay_->roundTrip());
    // Checked again after the relay's "ended", which would otherwise replace the text by "Сеанс
    // завершён.".
    QCOMPARE(label("messageLabel"), QStringLiteral("Запрос отклонён."));
}

void LocalWindowTest::lateDialogAnswerIsIgnored()
{
    openRegistered();
    arm(kPassword);
    relay_->send("invite", kPeerId, kPassword);
    QTRY_VERIFY_WITH_TIMEOUT(requestBox() != nullptr, kWaitMs);
    relay_->send("ended");  // the viewer went away: the dialog closes with the reset
    QTRY_VERIFY_WITH_TIMEOUT(requestBox() == nullptr, kWaitMs);
    QCOMPARE(label("messageLabel"), QStringLiteral("Сеанс завершён."));
    // The dialog was closed by the window and not answered by the owner. If closing it counted as
    // an answer, a "reject" would arrive here for a request that is already over.
    QVERIFY(relay_->quiet());
}

void LocalWindowTest::outgoingRequest_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("byReturn");
    QTest::addColumn<bool>("sent");
    QTest::newRow("valid") << kPeerId << kPassword << false << true;
    QTest::newRow("valid by Return") << kPeerId << kPassword << true << true;
    QTest::newRow("password of 8") << kPeerId << QStringLiteral("12345678") << false << true;
    QTest::newRow("password of 7") << kPeerId << QStringLiteral("1234567") << false << false;
    QTest::newRow("eight-digit target") << QStringLiteral("00000004") << kPassword << false << false;
    QTest::newRow("own ID") << kOwnId << kPassword << true << false;
}

void LocalWindowTest::outgoingRequest()
{
    QFETCH(QString, target);
    QFETCH(QString, code);
    QFETCH(bool, byReturn);
    QFETCH(bool, sent);
    openRegistered();
    // Opens access with a drawn password first, so that both outcomes are visible: a request that
    // is sent closes the window's own access, one that is refused locally leaves it open.
    arm(QString());
    field("targetId")->setText(target);
    field("peerPassword")->setText(code);
    if (byReturn)
        QTest::keyClick(field("peerPassword"), Qt::Key_Return);
    else
        button("connectButton")->click();
    if (!sent) {
        QCOMPARE(label("messageLabel"), QStringLiteral("Укажите ID другого компьютера и пароль из 8–64 символов."));
        // roundTrip() fails if any other message comes before the "reject", so it also proves that
        // no invite was sent.
        QVERIFY(relay_->roundTrip());
        QCOMPARE(label("accessLabel"), QStringLiteral("Доступ открыт · требуется подтверждение"));
        return;
    }
    QJsonObject const invite = relay_->next();
    // The whole object is compared, so an additional key would fail the test too. The order of the
    // keys does not matter.
    QCOMPARE(invite, (QJsonObject{{QStringLiteral("type"), QStringLiteral("invite")},
                                  {QStringLiteral("id"), target},
                                  {QStringLiteral("code"), code}}));
    // The typed password is cleared from the field as soon as the request has gone out.
    QCOMPARE(field("peerPassword")->text(), QString());
    QCOMPARE(label("statusPill"), QStringLiteral("●  Ожидание"));
    QCOMPARE(label("accessLabel"), QStringLiteral("Доступ закрыт"));
    QVERIFY(!button("connectButton")->isEnabled());
    // While the request waits, Return does nothing.
    field("peerPassword")->setEnabled(true);
    field("peerPassword")->setText(kPassword);
    QTest::keyClick(field("peerPassword"), Qt::Key_Return);
    // A second invite caused by Return would arrive before the "reject" and make this fail.
    QVERIFY(relay_->roundTrip());
    relay_->send("pending");
    QTRY_COMPARE_WITH_TIMEOUT(label("messageLabel"), QStringLiteral("Ожидаем подтверждения владельца экрана…"),
                              kWaitMs);
    relay_->send("unavailable");
    QTRY_COMPARE_WITH_TIMEOUT(label("messageLabel"), QStringLiteral("Устройство недоступно или запрос отклонён."),
                              kWaitMs);
    QVERIFY(button("connectButton")->isEnabled());
}

void LocalWindowTest::strayMessagesChangeNothing()
{
    openRegistered();
    QString const message = label("messageLabel");
    // Known types at the wrong moment, one with a capital letter and one unknown. "Ended" must not
    // pass for "ended", as the comparison of types is case-sensitive.
    for (char const* type : {"pending", "sharing", "accepted", "Ended", "bogus"})
        relay_->send(type, kPeerId);
    relay_->sendFrame(jpeg(64, 64, Qt::red));
    QVERIFY(relay_->roundTrip());
    QCOMPARE(label("messageLabel"), message);
    QCOMPARE(label("statusPill"), QStringLiteral("●  В сети"));
    QVERIFY(widget<QLabel>("preview")->pixmap().isNull());
    QVERIFY(widget<QListWidget>("historyList")->isHidden());
}

void LocalWindowTest::history()
{
    QStringList stored;
    for (int i = 0; i < 20; ++i)
        stored.append(QStringLiteral("%1").arg(100 + i, 9, 10, QLatin1Char('0')));
    stored.insert(3, QStringLiteral("12345"));      // kept, not shown
    stored.insert(5, kPeerId);
    QCoreApplication::setApplicationName(QStringLiteral("Korvane-history"));
    {
        QSettings settings;
        settings.setValue(QStringLiteral("history"), stored);
    }
    window_ = std::make_unique<Window>(relay_->url());
    window_->show();
    auto* list = widget<QListWidget>("historyList");
    QCOMPARE(list->count(), 21);
    QVERIFY(widget<QLabel>("historyHint")->isHidden());
    QCOMPARE(list->item(4)->text(), QStringLiteral("ПК   ") + kPeerId);
    QVERIFY(relay_->waitConnected());
    QCOMPARE(relay_->nextType(), QStringLiteral("register"));
    relay_->send("registered", kOwnId);
    QTRY_COMPARE_WITH_TIMEOUT(label("deviceIdLabel"), kOwnId, kWaitMs);

    // Clicking an entry takes its ID; watching it moves it first; the list keeps 20 entries.
    Q_EMIT list->itemClicked(list->item(4));
    QCOMPARE(field("targetId")->text(), kPeerId);
    startViewing();
    QStringList const now = QSettings().value(QStringLiteral("history")).toStringList();
    // The peer moves from its old place to the front, followed by 100 to 102, "12345" and 103 to
    // 117, which makes 20. The last two, 118 and 119, drop out. The malformed entry still counts
    // towards the 20 but is not shown, hence 19 lines in the list.
    QCOMPARE(now.size(), 20);
    QCOMPARE(now.first(), kPeerId);
    QCOMPARE(now.count(kPeerId), 1);
    QVERIFY(now.contains(QStringLiteral("12345")));
    QCOMPARE(list->item(0)->text(), QStringLiteral("ПК   ") + kPeerId);
    QCOMPARE(list->count(), 19);
}

void LocalWindowTest::frames_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("shown");
    // Both limits are inclusive: 1920 x 1080 pixels and 0x80000 = 524288 bytes are still shown,
    // while one pixel more in either direction is not.
    QTest::newRow("1920 x 1080") << jpeg(1920, 1080, Qt::blue) << true;
    QTest::newRow("exactly 524288 bytes") << jpeg(320, 200, Qt::blue, 0x80000) << true;
    QTest::newRow("1921 x 1080") << jpeg(1921, 1080, Qt::blue) << false;
    QTest::newRow("1920 x 1081") << jpeg(1920, 1081, Qt::blue) << false;
    QTest::newRow("not a picture") << QByteArray(4000, 'x') << false;
    // A valid picture in another format, refused because only JPEG is taken. The lambda is called
    // on the spot to build the bytes, and the pixels do not matter.
    QTest::newRow("PNG") << [] {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImage(32, 32, QImage::Format_RGB32).save(&buffer, "PNG");
        return bytes;
    }() << false;
}

void LocalWindowTest::frames()
{
    QFETCH(QByteArray, frame);
    QFETCH(bool, shown);
    openRegistered();
    startViewing();
    QCOMPARE(label("preview"), QStringLiteral("Ожидание первого кадра…"));
    // A first red picture gives the blue test frames something to replace. Without it, a refused
    // frame could not be told from a preview that is simply empty.
    relay_->sendFrame(jpeg(100, 100, Qt::red));
    QTRY_VERIFY_WITH_TIMEOUT(!widget<QLabel>("preview")->pixmap().isNull(), kWaitMs);
    auto centre = [this] {
        QImage const image = widget<QLabel>("preview")->pixmap().toImage();
        return image.pixelColor(image.width() / 2, image.height() / 2);
    };
    // JPEG changes colours slightly, so a threshold is used in place of an exact value.
    QVERIFY(centre().red() > 200);
    // A text after the frame shows when the frame before it has been handled.
    relay_->sendFrame(frame);
    relay_->send("duplicate");
    QTRY_COMPARE_WITH_TIMEOUT(label("statusPill"), QStringLiteral("●  Конфликт ID"), kWaitMs);
    // Exactly one of the two colours must be there: blue if the frame was taken, red if it was
    // refused. A refused frame thus leaves the last good picture standing and does not blank the
    // preview.
    QCOMPARE(centre().blue() > 200, shown);
    QCOMPARE(centre().red() > 200, !shown);
}

void LocalWindowTest::resizeRescalesTheLastPicture()
{
    openRegistered();
    startViewing();
    relay_->sendFrame(jpeg(800, 400, Qt::red));
    QTRY_VERIFY_WITH_TIMEOUT(!widget<QLabel>("preview")->pixmap().isNull(), kWaitMs);
    auto* preview = widget<QLabel>("preview");
    QSize const before = preview->pixmap().size();
    // No further frame is sent, so the larger picture can only come from the last one, which the
    // window has to keep.
    window_->resize(window_->width() + 400, window_->height() + 400);
    QTRY_VERIFY_WITH_TIMEOUT(preview->pixmap().width() > before.width(), kWaitMs);
    QSize const shown = preview->pixmap().size();
    QSize const room = preview->contentsRect().size();
    // The picture fills the preview in one direction and fits in the other, which is how the 2:1
    // shape is kept without cropping.
    QVERIFY(shown.width() == room.width() || shown.height() == room.height());
    QVERIFY(shown.width() <= room.width() && shown.height() <= room.height());
}

void LocalWindowTest::closingSendsEnd()
{
    Window::setReconnectIntervalForTesting(kFastRetryMs);
    openRegistered();
    window_->close();
    // "end" is sent even though no session is running, and it must reach the relay before the
    // connection closes.
    QCOMPARE(relay_->nextType(), QStringLiteral("end"));
    QTRY_COMPARE_WITH_TIMEOUT(relay_->disconnections(), 1, kWaitMs);
    // Ten retry pauses, 500 ms. With the normal pause of 3000 ms a retry would not show within
    // this time, which is why the test shortens it at the start.
    QTest::qWait(10 * kFastRetryMs);
    QCOMPARE(relay_->connections(), 1);  // no retry after closing
}

void LocalWindowTest::theme()
{
    openWindow([](QSettings& stored) { stored.setValue(QStringLiteral("darkTheme"), true); });
    // The button names the theme it switches to, so in the dark theme it offers the light one. The
    // colours checked are the window backgrounds that test_client_style.cpp expects for each set.
    QCOMPARE(button("themeButton")->text(), QStringLiteral("Светлая тема"));
    QVERIFY(window_->styleSheet().contains(QStringLiteral("#101b28")));
    button("themeButton")->click();
    QCOMPARE(button("themeButton")->text(), QStringLiteral("Тёмная тема"));
    QVERIFY(window_->styleSheet().contains(QStringLiteral("#eff3f7")));
    // The choice is stored with the click, not only when the window closes.
    QCOMPARE(QSettings().value(QStringLiteral("darkTheme")).toBool(), false);
}

KRV_TEST_WIDGETS_MAIN(LocalWindowTest)
#include "test_local_window.moc"
