// The central window's home page and client notifications against a scripted central server:
// what each control shows in each client state, the target-ID reactions and status answers,
// the remembered password, the availability choice, copying the ID, and closing without a tray.
#include "tests/app/central_window_support.h"

#include "platform/data_protection.h"
#include "platform/status.h"
#include "security/access_policy.h"
#include "tests/fakes/fake_data_protection.h"
#include "tests/support/test_environment.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

using krv::CentralClient;
using krv::test::RegisteredWindow;

namespace {

QString const kPeer = QStringLiteral("987654321");
QString const kEnterTarget = QStringLiteral("Введите ID удалённого компьютера");
QString const kNoPassword =
    QStringLiteral("Пароль не установлен. Задайте его в настройках; беспарольный режим пока недоступен.");

// The client state a home-page row starts from, set on a registered client.
struct HomeState {
    QString target = kPeer;
    QString password = QStringLiteral("pass");
    bool available = true;
    QString phase;            // empty: as registered
    bool ownTarget = false;   // the target is this device's ID
    bool session = false;     // a session ID exists
    bool pending = false;     // an operation awaits its reply
    bool hosting = false;
    bool reviewDone = false;
    int agreedRights = 0;
    bool desktopBlocked = false;
    bool viewerOnly = false;
    bool unattended = false;
    int policyRights = 1;
    bool receivePassword = false;
    bool dnd = false;
};

// What the home page shows for it.
struct HomeView {
    bool targetEnabled = true;
    bool passwordEnabled = true;
    bool rememberEnabled = true;
    bool connectEnabled = true;
    bool endEnabled = false;
    QString endText = QStringLiteral("Отменить запрос");
    bool acceptShown = false;
    bool revokeShown = false;
    QString accessNote = kNoPassword;
    QString detail;           // empty: the last text written stays
};

} // namespace

Q_DECLARE_METATYPE(HomeState)
Q_DECLARE_METATYPE(HomeView)

class CentralWindowTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void homePageFollowsClientState_data();
    void homePageFollowsClientState();
    void connectAsksForRights_data();
    void connectAsksForRights();
    void stateNotificationWritesIdAndTarget();
    void detailTellsWhetherSessionsAreAvailable_data();
    void detailTellsWhetherSessionsAreAvailable();
    void deviceStatusAnswers_data();
    void deviceStatusAnswers();
    void targetEditsQueryOnlyCompleteForeignIds();
    void rememberedPasswordFollowsTarget();
    void failedPasswordSaveIsShownForTheTypedPeer();
    void availabilityIsTheClientsDoNotDisturb();
    void copyIdPutsTheIdOnTheClipboard();
    void revokeFailureWarnsAndStopsIncoming();
    void closingWithoutTrayStopsTheClient();
};

void CentralWindowTest::homePageFollowsClientState_data()
{
    QTest::addColumn<HomeState>("state");
    QTest::addColumn<HomeView>("view");

    HomeView const idle;
    // A request or session holds the page: nothing new can be typed or started, only ended.
    HomeView busy;
    busy.targetEnabled = busy.passwordEnabled = busy.rememberEnabled = busy.connectEnabled = false;
    busy.endEnabled = true;
    QTest::newRow("idle, complete target and password") << HomeState{} << idle;
    {
        HomeState s;
        s.target = QStringLiteral("98765432");
        HomeView v = idle;
        v.rememberEnabled = v.connectEnabled = false;
        QTest::newRow("eight digits") << s << v;
    }
    {
        HomeState s;
        s.password.clear();
        HomeView v = idle;
        v.connectEnabled = false;
        QTest::newRow("no password") << s << v;
    }
    {
        HomeState s;
        s.ownTarget = true;
        HomeView v = idle;
        v.connectEnabled = false;
        QTest::newRow("own id") << s << v;
    }
    {
        HomeState s;
        s.session = s.pending = true;
        HomeView v = busy;
        QTest::newRow("outgoing request pending") << s << v;
    }
    {
        HomeState s;
        s.session = s.hosting = s.reviewDone = true;
        HomeView v = busy;
        v.endText = QStringLiteral("Отклонить запрос");
        v.acceptShown = true;
        QTest::newRow("incoming offer awaits the owner") << s << v;
    }
    {
        HomeState s;
        s.session = s.hosting = s.reviewDone = s.dnd = true;
        HomeView v = busy;
        v.endText = QStringLiteral("Отклонить запрос");
        QTest::newRow("incoming offer in do-not-disturb") << s << v;
    }
    {
        HomeState s;
        s.session = true;
        s.agreedRights = 3;
        HomeView v = busy;
        v.endText = QStringLiteral("Завершить сеанс");
        QTest::newRow("agreed session") << s << v;
    }
    {
        HomeState s;
        s.desktopBlocked = true;
        HomeView v = idle;
        v.connectEnabled = false;
        v.accessNote = QStringLiteral("Рабочий стол заблокирован или недоступен. Удалённое управление отключено.");
        QTest::newRow("desktop blocked") << s << v;
    }
    {
        HomeState s;
        s.desktopBlocked = s.viewerOnly = true;
        HomeView v = idle;
        v.accessNote = QStringLiteral(
            "RDP: можно подключаться к другим компьютерам. Входящие подключения к физическому экрану недоступны.");
        QTest::newRow("blocked but viewer-only session") << s << v;
    }
    {
        HomeState s;
        s.unattended = s.receivePassword = true;
        s.policyRights = 3;
        HomeView v = idle;
        v.revokeShown = true;
        v.accessNote = QStringLiteral("Постоянный доступ включён: просмотр и управление.");
        QTest::newRow("unattended with control") << s << v;
    }
    {
        HomeState s;
        s.unattended = s.receivePassword = true;
        HomeView v = idle;
        v.revokeShown = true;
        v.accessNote = QStringLiteral("Постоянный доступ включён: только просмотр.");
        QTest::newRow("unattended view only") << s << v;
    }
    {
        HomeState s;
        s.receivePassword = true;
        HomeView v = idle;
        v.accessNote = QStringLiteral("Пароль установлен. Входящие запросы требуют вашего подтверждения.");
        QTest::newRow("attended with password") << s << v;
    }
    {
        HomeState s;
        s.available = false;
        HomeView v;
        v.passwordEnabled = v.rememberEnabled = v.connectEnabled = false;
        v.detail = QStringLiteral(
            "Подключение пока недоступно: требуется авторизация устройства и поддержка сеансов сервером.");
        QTest::newRow("sessions unavailable") << s << v;
    }
    {
        HomeState s;
        s.available = false;
        s.phase = QStringLiteral("needs-enrollment");
        HomeView v;
        v.passwordEnabled = v.rememberEnabled = v.connectEnabled = false;
        v.detail = QStringLiteral("Сначала зарегистрируйте это устройство. Введённый ID сохранится в поле.");
        QTest::newRow("needs enrollment") << s << v;
    }
}

void CentralWindowTest::homePageFollowsClientState()
{
    QFETCH(HomeState, state);
    QFETCH(HomeView, view);
    RegisteredWindow fixture;
    QVERIFY(fixture.open());
    auto& d = fixture.d();
    CentralClient& client = fixture.client();

    d.targetIdField->setText(state.ownTarget ? client.storedId() : state.target);
    d.remotePasswordField->setText(state.password);
    if (!state.available)
        client.sessionsAuthorized = false;
    if (!state.phase.isEmpty())
        client.phase = state.phase;
    if (state.session)
        client.sessionId = QString(32, QLatin1Char('a'));
    if (state.pending)
        client.pendingRequestId = QStringLiteral("request-1");
    client.hosting = state.hosting;
    client.reviewDone = state.reviewDone;
    client.agreedRights = state.agreedRights;
    client.desktopBlocked = state.desktopBlocked;
    client.viewerOnlySession = state.viewerOnly;
    client.unattended = state.unattended;
    client.policyRights = state.policyRights;
    if (state.receivePassword)
        client.receivePassword = "owner-pass";
    client.dnd = state.dnd;
    QString const detailBefore = d.detailLabel->text();
    d.refreshHomePage();

    QCOMPARE(d.targetIdField->isEnabled(), view.targetEnabled);
    QCOMPARE(d.remotePasswordField->isEnabled(), view.passwordEnabled);
    QCOMPARE(d.rememberBox->isEnabled(), view.rememberEnabled);
    QCOMPARE(d.connectButton->isEnabled(), view.connectEnabled);
    QCOMPARE(d.endButton->isEnabled(), view.endEnabled);
    QCOMPARE(d.endButton->text(), view.endText);
    QCOMPARE(d.acceptButton->isVisibleTo(fixture.window.get()), view.acceptShown);
    QCOMPARE(d.acceptButton->isEnabled(), view.acceptShown);
    QCOMPARE(d.revokeButton->isVisibleTo(fixture.window.get()), view.revokeShown);
    QCOMPARE(d.accessNote->text(), view.accessNote);
    QCOMPARE(d.detailLabel->text(), view.detail.isEmpty() ? detailBefore : view.detail);
    // The restore button belongs to the device-first recovery only.
    QVERIFY(!d.restoreButton->isVisibleTo(fixture.window.get()));

    // Leave nothing for the client to act on when the window stops it.
    client.sessionId.clear();
    client.pendingRequestId.clear();
}

void CentralWindowTest::connectAsksForRights_data()
{
    QTest::addColumn<bool>("inputAdvertised");
    QTest::addColumn<bool>("sessionPermissions");
    QTest::addColumn<int>("rights");
    QTest::newRow("input and rights negotiation") << true << true << 3;
    QTest::newRow("no input announced") << false << true << 1;
    QTest::newRow("no rights negotiation") << true << false << 1;
}

void CentralWindowTest::connectAsksForRights()
{
    QFETCH(bool, inputAdvertised);
    QFETCH(bool, sessionPermissions);
    QFETCH(int, rights);
    RegisteredWindow fixture;
    QVERIFY(fixture.open());
    auto& d = fixture.d();
    fixture.client().inputAdvertised = inputAdvertised;
    fixture.client().sessionPermissions = sessionPermissions;
    d.targetIdField->setText(kPeer);
    d.remotePasswordField->setText(QStringLiteral("pass"));
    QVERIFY(d.connectButton->isEnabled());
    // Return in the target field clicks the enabled connect button.
    QTest::keyClick(d.targetIdField, Qt::Key_Return);
    QJsonObject const request = fixture.server.waitFor(QStringLiteral("session_request"));
    QCOMPARE(request.value("target_id").toString(), kPeer);
    // Without rights negotiation the request carries no rights field: the client asks for view.
    QCOMPARE(fixture.client().requestedRights, rights);
    if (sessionPermissions)
        QCOMPARE(request.value("rights").toInt(), rights);
    // The request is pending now: the page locks the target and the connect button.
    QVERIFY(!d.targetIdField->isEnabled());
    QVERIFY(!d.connectButton->isEnabled());
    QCOMPARE(d.endButton->text(), QStringLiteral("Отменить запрос"));
}

void CentralWindowTest::stateNotificationWritesIdAndTarget()
{
    RegisteredWindow fixture;
    QVERIFY(fixture.open());
    auto& d = fixture.d();
    CentralClient& client = fixture.client();
    QCOMPARE(d.ownIdLabel->text(), client.storedId());
    QVERIFY(d.copyIdButton->isEnabled());
    QVERIFY(!d.enrollButton->isVisibleTo(fixture.window.get()));

    // An ID of zeros is shown but cannot be copied.
    client.identity.insert(QStringLiteral("id"), QStringLiteral("000000000"));
    d.targetIdField->setText(kPeer);
    client.onState(QStringLiteral("Не в сети"), QStringLiteral("Нет соединения."), false);
    QCOMPARE(d.titleLabel->text(), QStringLiteral("Не в сети"));
    QCOMPARE(d.stateLabel->text(), QStringLiteral("Нет соединения."));
    QCOMPARE(d.ownIdLabel->text(), QStringLiteral("000000000"));
    QVERIFY(!d.copyIdButton->isEnabled());
    QCOMPARE(d.targetStatusLabel->text(), QStringLiteral("Статус не подтверждён"));

    client.identity.remove(QStringLiteral("id"));
    client.phase = QStringLiteral("needs-enrollment");
    d.targetIdField->setText(QStringLiteral("12"));
    client.onState(QStringLiteral("Требуется регистрация"), QStringLiteral("Введите одноразовое приглашение."), false);
    QCOMPARE(d.ownIdLabel->text(), QStringLiteral("—"));
    QCOMPARE(d.targetStatusLabel->text(), kEnterTarget);
    QVERIFY(d.enrollButton->isVisibleTo(fixture.window.get()));
    QVERIFY(d.enrollButton->isEnabled());
}

void CentralWindowTest::detailTellsWhetherSessionsAreAvailable_data()
{
    QTest::addColumn<QString>("lostPhase");  // empty: sessions stay available
    QTest::addColumn<QString>("whileLost");  // the detail while they are not
    QTest::addColumn<QString>("noticeAfter"); // a client notice once they are back, or none
    QTest::addColumn<QString>("detail");      // the detail at the end
    QString const unavailable =
        QStringLiteral("Подключение пока недоступно: требуется авторизация устройства и поддержка сеансов сервером.");
    QString const enrollFirst = QStringLiteral("Сначала зарегистрируйте это устройство. Введённый ID сохранится в поле.");
    QString const ready = QStringLiteral("Готов к входящим запросам.");
    QString const stopped = QStringLiteral("Сеанс завершён.");
    QTest::newRow("registered") << QString() << QString() << QString() << QString();
    QTest::newRow("connection lost and back") << QStringLiteral("idle") << unavailable << QString() << QString();
    QTest::newRow("enrollment, then registered")
        << QStringLiteral("needs-enrollment") << enrollFirst << QString() << QString();
    QTest::newRow("a notice once back stays") << QStringLiteral("idle") << unavailable << ready << ready;
    QTest::newRow("a session text stays") << QString() << QString() << stopped << stopped;
}

// The sentences that say sessions cannot be had are there only while that is so; once they can,
// the detail under the form keeps what the client or a session wrote, but never those.
void CentralWindowTest::detailTellsWhetherSessionsAreAvailable()
{
    QFETCH(QString, lostPhase);
    QFETCH(QString, whileLost);
    QFETCH(QString, noticeAfter);
    QFETCH(QString, detail);
    RegisteredWindow fixture;
    QVERIFY(fixture.open());
    auto& d = fixture.d();
    CentralClient& client = fixture.client();
    QCOMPARE(d.detailLabel->text(), QString());

    if (!lostPhase.isEmpty()) {
        client.sessionsAuthorized = false;
        client.phase = lostPhase;
        client.onNotice(QStringLiteral("Запросы сеансов недоступны."));
        client.onState(QStringLiteral("Не в сети"), QStringLiteral("Нет соединения."), false);
        QCOMPARE(d.detailLabel->text(), whileLost);
        client.sessionsAuthorized = true;
        client.phase = QStringLiteral("online");
        client.onState(QStringLiteral("В сети"), QStringLiteral("Готов к подключению."), true);
    }
    if (!noticeAfter.isEmpty())
        client.onNotice(noticeAfter);
    d.refreshHomePage();
    QCOMPARE(d.detailLabel->text(), detail);
}

void CentralWindowTest::deviceStatusAnswers_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("label");  // empty: unchanged
    QString const unconfirmed = QStringLiteral("Статус не подтверждён — можно попробовать подключиться");
    QTest::newRow("offline") << kPeer << kPeer << "offline" << QStringLiteral("Не в сети");
    QTest::newRow("online") << kPeer << kPeer << "online"
                            << QStringLiteral("В сети — управление недоступно или не подтверждено");
    QTest::newRow("waiting login") << kPeer << kPeer << "waiting_login" << QStringLiteral("Ожидает входа в Windows");
    QTest::newRow("ready") << kPeer << kPeer << "ready" << QStringLiteral("Готов к управлению — требуется авторизация");
    QTest::newRow("unknown") << kPeer << kPeer << "unknown" << unconfirmed;
    QTest::newRow("stale answer for another target") << kPeer << "111111111" << "ready" << QString();
    QTest::newRow("session reset, nine digits") << kPeer << "" << "unknown" << unconfirmed;
    QTest::newRow("session reset, fewer digits") << "9876" << "" << "unknown" << kEnterTarget;
}

void CentralWindowTest::deviceStatusAnswers()
{
    QFETCH(QString, typed);
    QFETCH(QString, target);
    QFETCH(QString, status);
    QFETCH(QString, label);
    RegisteredWindow fixture;
    QVERIFY(fixture.open());
    auto& d = fixture.d();
    d.targetIdField->setText(typed);
    QString const before = d.targetStatusLabel->text();
    fixture.client().onDeviceStatus(target, status);
    QCOMPARE(d.targetStatusLabel->text(), label.isEmpty() ? before : label);
}

void CentralWindowTest::targetEditsQueryOnlyCompleteForeignIds()
{
    RegisteredWindow fixture;
    fixture.server.interceptor = [&fixture](QJsonObject const& message) {
        if (message.value("type").toString() != QLatin1String("session_device_status"))
            return false;
        fixture.server.reply(message, {{"type", "session_device_status_result"},
                                       {"target_id", message.value("target_id")},
                                       {"status", "waiting_login"},
                                       {"media", false}});
        return true;
    };
    QVERIFY(fixture.open());
    auto& d = fixture.d();

    d.targetIdField->setText(QStringLiteral("98765432"));
    QCOMPARE(d.targetStatusLabel->text(), kEnterTarget);
    d.targetIdField->setText(fixture.client().storedId());
    QCOMPARE(d.targetStatusLabel->text(), QStringLiteral("Статус уточняется…"));
    // Well past the debounce: neither an incomplete nor the own ID was asked about.
    QTest::qWait(1500);
    QCOMPARE(fixture.server.count(QStringLiteral("session_device_status")), 0);

    d.targetIdField->setText(kPeer);
    QJsonObject const query = fixture.server.waitFor(QStringLiteral("session_device_status"));
    QCOMPARE(query.value("target_id").toString(), kPeer);
    QTRY_COMPARE_WITH_TIMEOUT(d.targetStatusLabel->text(), QStringLiteral("Ожидает входа в Windows"), 10000);

    // Without status queries from the server a complete target is only "not confirmed".
    fixture.client().deviceStatusV1 = false;
    d.targetIdField->setText(QStringLiteral("111111111"));
    QCOMPARE(d.targetStatusLabel->text(), QStringLiteral("Статус не подтверждён"));
}

void CentralWindowTest::rememberedPasswordFollowsTarget()
{
    RegisteredWindow fixture;
    QVERIFY(fixture.open());
    auto& d = fixture.d();
    CentralClient& client = fixture.client();
    QVERIFY(krv::RemotePasswordVault::save(d.settings, client.profileScope(), kPeer, "remembered-pass"));

    int forgetCalls = 0;
    QObject::connect(d.rememberBox, &QCheckBox::toggled, [&forgetCalls](bool checked) { forgetCalls += !checked; });
    d.targetIdField->setText(kPeer);
    QCOMPARE(d.remotePasswordField->text(), QStringLiteral("remembered-pass"));
    QVERIFY(d.rememberBox->isChecked());
    QVERIFY(d.connectButton->isEnabled());

    // Another target without one: the field empties and the box unchecks, and the stored
    // password of the first peer is not touched by that.
    d.targetIdField->setText(QStringLiteral("111111111"));
    QVERIFY(d.remotePasswordField->text().isEmpty());
    QVERIFY(!d.rememberBox->isChecked());
    QCOMPARE(forgetCalls, 0);
    QCOMPARE(client.rememberedPassword(kPeer), QStringLiteral("remembered-pass"));

    // Unchecking the box by hand for a complete target forgets that peer's password.
    d.targetIdField->setText(kPeer);
    QVERIFY(d.rememberBox->isChecked());
    d.rememberBox->click();
    QVERIFY(client.rememberedPassword(kPeer).isEmpty());
    QVERIFY(!d.rememberNote->isVisibleTo(fixture.window.get()));

    // An identity that becomes active later loads the password of the target already typed.
    QVERIFY(krv::RemotePasswordVault::save(d.settings, client.profileScope(), kPeer, "later-pass"));
    d.loadedScope.clear();
    d.remotePasswordField->clear();
    d.refreshHomePage();
    QCOMPARE(d.remotePasswordField->text(), QStringLiteral("later-pass"));
    QCOMPARE(d.loadedScope, client.profileScope());
}

void CentralWindowTest::failedPasswordSaveIsShownForTheTypedPeer()
{
    RegisteredWindow fixture;
    QVERIFY(fixture.open());
    auto& d = fixture.d();
    d.targetIdField->setText(kPeer);
    fixture.client().onPasswordSaved(kPeer, true);
    fixture.client().onPasswordSaved(QStringLiteral("111111111"), false);
    QVERIFY(!d.rememberNote->isVisibleTo(fixture.window.get()));
    fixture.client().onPasswordSaved(kPeer, false);
    QVERIFY(d.rememberNote->isVisibleTo(fixture.window.get()));
    QCOMPARE(d.rememberNote->text(),
             QStringLiteral("Пароль подтверждён, но не удалось сохранить его в защищённом хранилище."));
}

void CentralWindowTest::availabilityIsTheClientsDoNotDisturb()
{
    RegisteredWindow fixture;
    QVERIFY(fixture.open());
    auto& d = fixture.d();
    CentralClient& client = fixture.client();
    QCOMPARE(d.availabilityBox->currentIndex(), 0);
    QCOMPARE(d.availabilityBox->itemText(0), QStringLiteral("Доступен"));
    QCOMPARE(d.availabilityBox->itemText(1), QStringLiteral("Не беспокоить"));

    d.availabilityBox->setCurrentIndex(1);
    QVERIFY(client.dnd);
    QJsonObject const presence = fixture.server.waitFor(QStringLiteral("session_presence"));
    QCOMPARE(presence.value("status").toString(), QStringLiteral("dnd"));
    d.availabilityBox->setCurrentIndex(0);
    QVERIFY(!client.dnd);

    // The choice survives a restart: the next window starts in it.
    d.availabilityBox->setCurrentIndex(1);
    fixture.window.reset();
    fixture.window = std::make_unique<krv::CentralWindow>();
    QCOMPARE(fixture.d().availabilityBox->currentIndex(), 1);
}

void CentralWindowTest::copyIdPutsTheIdOnTheClipboard()
{
    RegisteredWindow fixture;
    QVERIFY(fixture.open());
    auto& d = fixture.d();
    QGuiApplication::clipboard()->clear();
    d.copyIdButton->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), fixture.client().storedId());
    QCOMPARE(d.copyIdButton->text(), QStringLiteral("ID скопирован"));
    QTRY_COMPARE_WITH_TIMEOUT(d.copyIdButton->text(), QStringLiteral("Копировать ID"), 10000);
}

void CentralWindowTest::revokeFailureWarnsAndStopsIncoming()
{
    RegisteredWindow fixture;
    QVERIFY(fixture.open());
    auto& d = fixture.d();
    CentralClient& client = fixture.client();
    QVERIFY(client.configureAccess(true, QStringLiteral("owner-pass"), 3, false));
    d.refreshHomePage();
    QVERIFY(d.revokeButton->isVisibleTo(fixture.window.get()));

    // The policy cannot be sealed again as attended access.
    krv::test::FakeDataProtection failing;
    failing.setFailure(krv::test::FakeDataProtection::Call::Protect, krv::status::kFail);
    krv::DataProtection::setInstanceForTesting(&failing);
    auto const notices = std::make_shared<QStringList>();
    client.onNotice = [notices, showNotice = client.onNotice](QString const& notice) {
        notices->append(notice);
        showNotice(notice);
    };
    QString title;
    QString text;
    krv::test::readNextMessage(&title, &text);
    d.revokeButton->click();
    krv::DataProtection::setInstanceForTesting(nullptr);
    // Do-not-disturb is switched on once: the box shows it without switching it again.
    QCOMPARE(notices->count(QStringLiteral("Не беспокоить: входящие запросы отклоняются.")), 1);
    QCOMPARE(title, QStringLiteral("Korvane"));
    QCOMPARE(text, QStringLiteral("Не удалось удалить сохранённую политику. Входящие подключения остановлены; "
                                  "проверьте настройки."));
    QVERIFY(client.dnd);
    QCOMPARE(d.availabilityBox->currentIndex(), 1);
    QVERIFY(!d.revokeButton->isVisibleTo(fixture.window.get()));
    QCOMPARE(client.phase, QStringLiteral("idle"));
    QCOMPARE(d.accessNote->text(), kNoPassword);
}

void CentralWindowTest::closingWithoutTrayStopsTheClient()
{
    RegisteredWindow fixture;
    QVERIFY(fixture.open());
    QVERIFY(fixture.d().trayIcon == nullptr);
    fixture.window->show();
    QVERIFY(fixture.window->close());
    QVERIFY(fixture.d().quitting);
    QCOMPARE(fixture.client().phase, QStringLiteral("idle"));
    QCOMPARE(fixture.d().titleLabel->text(), QStringLiteral("Не в сети"));
}

KRV_TEST_WIDGETS_MAIN(CentralWindowTest)
#include "test_central_window.moc"
