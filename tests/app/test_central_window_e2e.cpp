// Two central windows, each with its own settings store and hardware, against KorvaneDevCentral
// on loopback under a private Xvfb with a tray host: registration, requests to a wrong ID and
// with a wrong password, a session accepted and one refused by the owner through the window's
// widgets, unattended access set in the settings dialog, and the tray and lifecycle while a
// session runs. Screenshots of both windows go to build/test-artifacts/.
#include "tests/app/central_window_support.h"

#include "platform/hardware_inventory.h"
#include "tests/support/devcentral_process.h"
#include "tests/support/test_environment.h"

#include "app/settings_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QtTest>

using krv::CentralClient;
using krv::CentralWindow;
using krv::CentralWindowPrivate;
using krv::CentralWindowProbe;

namespace {

constexpr int kWaitMs = 30000;
QString const kOwnerPassword = QStringLiteral("owner-pass-e2e");
QString const kReady = QStringLiteral("Готов к подключению.");
QString const kAllow = QStringLiteral("Пароль подтверждён. Разрешите просмотр вашего экрана.");
QString const kPasswordFailed = QStringLiteral("Пароль не подтверждён.");
QString const kRejected = QStringLiteral("В подключении отказано.");
QString const kUnavailable = QStringLiteral("Запрос не выполнен: Устройство недоступно или не принимает запросы.");

// One program's window with its own settings folder and the notices its client gave.
struct Side {
    std::unique_ptr<CentralWindow> window;
    QStringList notices;

    CentralWindowPrivate& d() { return CentralWindowProbe::of(*window); }
    CentralClient& client() { return d().client; }
    bool noticed(QString const& text) const { return notices.contains(text); }
};

QAction* trayAction(CentralWindowPrivate& d, QString const& text)
{
    for (QAction* action : d.trayMenu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

QWidget* visibleBalloon()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && QByteArray(widget->metaObject()->className()) == "QBalloonTip")
            return widget;
    return nullptr;
}

} // namespace

class CentralWindowE2eTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void registrationShowsTheId();
    void ownerSetsAPasswordInSettings();
    void wrongIdAndWrongPassword();
    void sessionAcceptedThroughTheWindows();
    void sessionRefusedByTheOwner();
    void unattendedAccessFromSettings();
    void trayTooltipFollowsState_data();
    void trayTooltipFollowsState();
    void trayWhileSessionRuns();
    void exitStopsEverything();

private:
    bool openSide(Side& side, QString const& name);
    void request(Side& from, Side& to, QString const& password, bool remember = false);
    bool waitSecure();
    bool waitClosed();
    void screenshot(Side& side, QString const& name);
    QByteArray report();

    QProcess tray_;
    krv::test::DevCentralProcess server_;
    Side host_;
    Side viewer_;
};

void CentralWindowE2eTest::initTestCase()
{
    tray_.start(QStringLiteral("trayer"),
                {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--widthtype"),
                 QStringLiteral("pixel"), QStringLiteral("--width"), QStringLiteral("200")});
    QVERIFY2(tray_.waitForStarted(), "trayer did not start (scripts/setup installs it)");
    QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), kWaitMs);
    QString error;
    // Every session stays on the relay: the window has no direct carrier of its own.
    QVERIFY2(server_.start({QStringLiteral("--disable-feature"), QStringLiteral("direct_tcp_v1")}, &error),
             qPrintable(error));
    server_.exportEnvironment();
    QVERIFY(openSide(host_, QStringLiteral("host")));
    QVERIFY(openSide(viewer_, QStringLiteral("viewer")));
}

void CentralWindowE2eTest::cleanupTestCase()
{
    viewer_.window.reset();
    host_.window.reset();
    // The server's log beside the screenshots, for reading a failed run.
    QDir().mkpath(QStringLiteral(KRV_BINARY_DIR "/test-artifacts"));
    QFile log(QStringLiteral(KRV_BINARY_DIR "/test-artifacts/central-window-devcentral.log"));
    if (log.open(QIODevice::WriteOnly))
        log.write(server_.log());
    server_.stop();
    tray_.terminate();
    tray_.waitForFinished();
}

bool CentralWindowE2eTest::openSide(Side& side, QString const& name)
{
    // Each program keeps its own store and has its own hardware.
    QString const folder = krv::test::TestEnvironment::root() + QStringLiteral("/settings-") + name;
    QDir().mkpath(folder);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
    krv::HardwareInventory::setCommandForTesting(krv::InventoryCommand{
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"),
         QStringLiteral(R"(printf '{"system_uuid":["window-%1"],"cpu":["CPU %1"]}')").arg(name)}});
    side.window = std::make_unique<CentralWindow>();
    auto original = side.client().onNotice;
    side.client().onNotice = [&side, original](QString text) {
        side.notices.append(text);
        original(text);
    };
    side.window->show();
    return QTest::qWaitFor([&side] { return side.client().sessionAvailable(); }, kWaitMs);
}

QByteArray CentralWindowE2eTest::report()
{
    return (QStringLiteral("viewer: ") + viewer_.notices.join(QLatin1Char('|')) + QStringLiteral("\nhost: ") +
            host_.notices.join(QLatin1Char('|')) + QStringLiteral("\nserver:\n") + QString::fromUtf8(server_.log()))
        .toUtf8();
}

void CentralWindowE2eTest::request(Side& from, Side& to, QString const& password, bool remember)
{
    // A side whose session was failed reconnects first.
    QTRY_VERIFY_WITH_TIMEOUT(from.client().sessionAvailable() && to.client().sessionAvailable(), kWaitMs);
    from.notices.clear();
    to.notices.clear();
    auto& d = from.d();
    d.targetIdField->clear();
    QTest::keyClicks(d.targetIdField, to.client().storedId());
    d.remotePasswordField->setText(password);
    if (d.rememberBox->isChecked() != remember)
        d.rememberBox->click();
    QVERIFY(d.connectButton->isEnabled());
    QTest::mouseClick(d.connectButton, Qt::LeftButton);
}

bool CentralWindowE2eTest::waitSecure()
{
    return QTest::qWaitFor([this] { return viewer_.client().secureReady() && host_.client().secureReady(); }, kWaitMs);
}

bool CentralWindowE2eTest::waitClosed()
{
    return QTest::qWaitFor(
        [this] { return viewer_.client().sessionId.isEmpty() && host_.client().sessionId.isEmpty(); }, kWaitMs);
}

void CentralWindowE2eTest::screenshot(Side& side, QString const& name)
{
    QString const folder = QStringLiteral(KRV_BINARY_DIR "/test-artifacts");
    QDir().mkpath(folder);
    QVERIFY(side.window->grab().save(folder + QStringLiteral("/central-window-") + name + QStringLiteral(".png")));
}

void CentralWindowE2eTest::registrationShowsTheId()
{
    for (Side* side : {&host_, &viewer_}) {
        auto& d = side->d();
        QString const id = side->client().storedId();
        QVERIFY(krv::idOk(id));
        QCOMPARE(d.ownIdLabel->text(), id);
        QVERIFY(d.copyIdButton->isEnabled());
        QCOMPARE(d.titleLabel->text(), QStringLiteral("В сети"));
        QCOMPARE(d.stateLabel->text(), kReady);
        // Nothing under the form says any longer that connecting is not possible yet.
        QCOMPARE(d.detailLabel->text(), QString());
        QVERIFY(d.trayIcon != nullptr);
        QCOMPARE(d.trayIcon->toolTip(), QStringLiteral("Korvane — Online"));
        QVERIFY(trayAction(d, QStringLiteral("Online"))->isChecked());
        QVERIFY(!trayAction(d, QStringLiteral("Не беспокоить"))->isChecked());
        QCOMPARE(d.accessNote->text(),
                 QStringLiteral("Пароль не установлен. Задайте его в настройках; беспарольный режим пока недоступен."));
    }
    QVERIFY(host_.client().storedId() != viewer_.client().storedId());
}

void CentralWindowE2eTest::ownerSetsAPasswordInSettings()
{
    auto& d = host_.d();
    krv::test::answerNextModal([](QWidget* modal) {
        auto* dialog = static_cast<krv::SettingsDialog*>(modal);
        QTest::keyClicks(dialog->form->passwordField, kOwnerPassword);
        QTest::mouseClick(dialog->saveButton, Qt::LeftButton);
    });
    QTest::mouseClick(d.settingsButton, Qt::LeftButton);
    QCOMPARE(host_.client().receivePassword, kOwnerPassword.toUtf8());
    QCOMPARE(d.accessNote->text(), QStringLiteral("Пароль установлен. Входящие запросы требуют вашего подтверждения."));
}

void CentralWindowE2eTest::wrongIdAndWrongPassword()
{
    auto& d = viewer_.d();
    viewer_.notices.clear();
    d.targetIdField->setText(QStringLiteral("111111111"));
    d.remotePasswordField->setText(kOwnerPassword);
    QTest::mouseClick(d.connectButton, Qt::LeftButton);
    QTRY_VERIFY2_WITH_TIMEOUT(viewer_.noticed(kUnavailable), report().constData(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(d.detailLabel->text(), kUnavailable, kWaitMs);
    QVERIFY(d.connectButton->isEnabled());

    request(viewer_, host_, QStringLiteral("not-the-password"));
    QTRY_VERIFY2_WITH_TIMEOUT(viewer_.noticed(kPasswordFailed), report().constData(), kWaitMs);
    QTRY_VERIFY2_WITH_TIMEOUT(host_.noticed(kPasswordFailed), report().constData(), kWaitMs);
    QVERIFY2(waitClosed(), report().constData());
    QCOMPARE(viewer_.d().detailLabel->text(), kPasswordFailed);
    QCOMPARE(host_.d().detailLabel->text(), kPasswordFailed);
    QVERIFY(!host_.d().acceptButton->isVisibleTo(host_.window.get()));
}

void CentralWindowE2eTest::sessionAcceptedThroughTheWindows()
{
    // The host's window is in the tray: the request shows a balloon there.
    host_.window->close();
    QVERIFY(!host_.window->isVisible());
    request(viewer_, host_, kOwnerPassword, true);
    auto& h = host_.d();
    QTRY_VERIFY2_WITH_TIMEOUT(host_.noticed(kAllow), report().constData(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(h.acceptButton->isVisibleTo(host_.window.get()), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(visibleBalloon() != nullptr, kWaitMs);
    visibleBalloon()->hide();
    QCOMPARE(h.endButton->text(), QStringLiteral("Отклонить запрос"));
    QVERIFY(h.endButton->isEnabled());
    QCOMPARE(viewer_.d().endButton->text(), QStringLiteral("Отменить запрос"));
    QVERIFY(!viewer_.d().targetIdField->isEnabled());

    // The owner brings the window back from the tray and accepts.
    h.trayIcon->activated(QSystemTrayIcon::Trigger);
    QTRY_VERIFY(host_.window->isVisible());
    QTest::mouseClick(h.acceptButton, Qt::LeftButton);
    QVERIFY2(waitSecure(), report().constData());
    QTRY_COMPARE_WITH_TIMEOUT(h.endButton->text(), QStringLiteral("Завершить сеанс"), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(viewer_.d().endButton->text(), QStringLiteral("Завершить сеанс"), kWaitMs);
    QVERIFY(!h.acceptButton->isVisibleTo(host_.window.get()));
    QVERIFY(!viewer_.d().connectButton->isEnabled());
    screenshot(host_, QStringLiteral("host-in-session"));
    screenshot(viewer_, QStringLiteral("viewer-in-session"));

    // The viewer ends it; the password it asked to remember was stored once verified.
    QTest::mouseClick(viewer_.d().endButton, Qt::LeftButton);
    QVERIFY2(waitClosed(), report().constData());
    QCOMPARE(viewer_.client().rememberedPassword(host_.client().storedId()), kOwnerPassword);
    viewer_.d().targetIdField->clear();
    QVERIFY(viewer_.d().remotePasswordField->text().isEmpty());
    QTest::keyClicks(viewer_.d().targetIdField, host_.client().storedId());
    QCOMPARE(viewer_.d().remotePasswordField->text(), kOwnerPassword);
    QVERIFY(viewer_.d().rememberBox->isChecked());
    QTRY_VERIFY(viewer_.d().connectButton->isEnabled());
}

void CentralWindowE2eTest::sessionRefusedByTheOwner()
{
    // The balloon of the last session's start ("Ваш экран просматривает ...") goes after 5 s.
    QTRY_VERIFY_WITH_TIMEOUT(visibleBalloon() == nullptr, kWaitMs);
    request(viewer_, host_, kOwnerPassword);
    auto& h = host_.d();
    QTRY_VERIFY2_WITH_TIMEOUT(h.acceptButton->isVisibleTo(host_.window.get()), report().constData(), kWaitMs);
    // The window is open: the request shows no balloon.
    QVERIFY(host_.window->isVisible());
    QCoreApplication::processEvents();
    QVERIFY(visibleBalloon() == nullptr);
    QTest::mouseClick(h.endButton, Qt::LeftButton);
    QTRY_VERIFY2_WITH_TIMEOUT(viewer_.noticed(kRejected), report().constData(), kWaitMs);
    QVERIFY2(waitClosed(), report().constData());
    QCOMPARE(viewer_.d().detailLabel->text(), kRejected);
    QVERIFY(!h.acceptButton->isVisibleTo(host_.window.get()));
    QVERIFY(viewer_.d().connectButton->isEnabled());
}

void CentralWindowE2eTest::unattendedAccessFromSettings()
{
    auto& h = host_.d();
    // Unattended offers are taken without the owner only on the ordinary desktop.
    h.ordinaryUserDesktop = [] { return true; };
    krv::test::answerNextModal([](QWidget* modal) {
        auto* dialog = static_cast<krv::SettingsDialog*>(modal);
        QTest::mouseClick(dialog->form->unattendedBox, Qt::LeftButton);
        QTest::mouseClick(dialog->saveButton, Qt::LeftButton);
    });
    QTest::mouseClick(h.settingsButton, Qt::LeftButton);
    QVERIFY(host_.client().unattended);
    QCOMPARE(host_.client().policyRights, 3);
    QVERIFY(h.revokeButton->isVisibleTo(host_.window.get()));
    QCOMPARE(h.accessNote->text(), QStringLiteral("Постоянный доступ включён: просмотр и управление."));

    request(viewer_, host_, kOwnerPassword);
    QVERIFY2(waitSecure(), report().constData());
    QCOMPARE(host_.client().agreedRights, 3);

    // Revoking ends the hosted session and leaves the password for attended requests.
    QTest::mouseClick(h.revokeButton, Qt::LeftButton);
    QVERIFY2(waitClosed(), report().constData());
    QVERIFY(!host_.client().unattended);
    QVERIFY(!h.revokeButton->isVisibleTo(host_.window.get()));
    QCOMPARE(h.accessNote->text(), QStringLiteral("Пароль установлен. Входящие запросы требуют вашего подтверждения."));
    QVERIFY(host_.noticed(QStringLiteral("Постоянный доступ отключён. Пароль сохранён.")));
}

void CentralWindowE2eTest::trayTooltipFollowsState_data()
{
    QTest::addColumn<bool>("online");
    QTest::addColumn<bool>("dnd");
    QTest::addColumn<bool>("blocked");
    QTest::addColumn<QString>("tooltip");
    QTest::newRow("online") << true << false << false << QStringLiteral("Korvane — Online");
    QTest::newRow("do not disturb") << true << true << false << QStringLiteral("Korvane — Не беспокоить");
    QTest::newRow("desktop blocked") << true << true << true << QStringLiteral("Korvane — Рабочий стол недоступен");
    QTest::newRow("offline") << false << true << true << QStringLiteral("Korvane — Нет связи");
}

void CentralWindowE2eTest::trayTooltipFollowsState()
{
    QFETCH(bool, online);
    QFETCH(bool, dnd);
    QFETCH(bool, blocked);
    QFETCH(QString, tooltip);
    CentralClient& client = host_.client();
    client.dnd = dnd;
    client.desktopBlocked = blocked;
    client.onState(online ? QStringLiteral("В сети") : QStringLiteral("Нет связи"), kReady, online);
    QCOMPARE(host_.d().trayIcon->toolTip(), tooltip);
    client.dnd = client.desktopBlocked = false;
    client.onState(QStringLiteral("В сети"), kReady, true);
}

void CentralWindowE2eTest::trayWhileSessionRuns()
{
    auto& h = host_.d();
    QAction* end = trayAction(h, QStringLiteral("Завершить сеанс"));
    QVERIFY(end != nullptr);
    Q_EMIT h.trayMenu->aboutToShow();
    QVERIFY(!end->isEnabled());

    request(viewer_, host_, kOwnerPassword);
    QTRY_VERIFY2_WITH_TIMEOUT(h.acceptButton->isVisibleTo(host_.window.get()), report().constData(), kWaitMs);
    QTest::mouseClick(h.acceptButton, Qt::LeftButton);
    QVERIFY2(waitSecure(), report().constData());

    // Closing hides the window; the session goes on.
    host_.window->close();
    QVERIFY(!host_.window->isVisible());
    QTest::qWait(500);
    QVERIFY(host_.client().secureReady());

    // Only a click or a double click on the icon brings the window back.
    for (auto reason : {QSystemTrayIcon::Context, QSystemTrayIcon::MiddleClick}) {
        h.trayIcon->activated(reason);
        QVERIFY(!host_.window->isVisible());
    }
    h.trayIcon->activated(QSystemTrayIcon::DoubleClick);
    QTRY_VERIFY(host_.window->isVisible());
    host_.window->close();
    // A clicked balloon brings it back too.
    Q_EMIT h.trayIcon->messageClicked();
    QTRY_VERIFY(host_.window->isVisible());
    host_.window->close();
    trayAction(h, QStringLiteral("Открыть Korvane"))->trigger();
    QTRY_VERIFY(host_.window->isVisible());

    // The availability entries and the box follow each other.
    trayAction(h, QStringLiteral("Не беспокоить"))->trigger();
    QCOMPARE(h.availabilityBox->currentIndex(), 1);
    QVERIFY(host_.client().dnd);
    h.availabilityBox->setCurrentIndex(0);
    QVERIFY(trayAction(h, QStringLiteral("Online"))->isChecked());
    QVERIFY(!trayAction(h, QStringLiteral("Не беспокоить"))->isChecked());
    QVERIFY(!host_.client().dnd);

    // Do-not-disturb ended the hosted session; open another and end it from the tray.
    if (!host_.client().sessionId.isEmpty() || !viewer_.client().sessionId.isEmpty())
        QVERIFY2(waitClosed(), report().constData());
    request(viewer_, host_, kOwnerPassword);
    QTRY_VERIFY2_WITH_TIMEOUT(h.acceptButton->isVisibleTo(host_.window.get()), report().constData(), kWaitMs);
    QTest::mouseClick(h.acceptButton, Qt::LeftButton);
    QVERIFY2(waitSecure(), report().constData());
    Q_EMIT h.trayMenu->aboutToShow();
    QVERIFY(end->isEnabled());
    end->trigger();
    QVERIFY2(waitClosed(), report().constData());

    // The settings and about entries show the window first, then their dialog.
    for (QString const& entry : {QStringLiteral("Настройки"), QStringLiteral("О программе")}) {
        host_.window->close();
        QString title;
        krv::test::answerNextModal([&title](QWidget* modal) {
            title = modal->windowTitle();
            modal->close();
        });
        trayAction(h, entry)->trigger();
        QVERIFY(host_.window->isVisible());
        QCOMPARE(title, entry == QStringLiteral("Настройки") ? QStringLiteral("Настройки Korvane") : entry);
    }
}

void CentralWindowE2eTest::exitStopsEverything()
{
    request(viewer_, host_, kOwnerPassword);
    auto& h = host_.d();
    QTRY_VERIFY2_WITH_TIMEOUT(h.acceptButton->isVisibleTo(host_.window.get()), report().constData(), kWaitMs);
    QTest::mouseClick(h.acceptButton, Qt::LeftButton);
    QVERIFY2(waitSecure(), report().constData());

    trayAction(h, QStringLiteral("Выход"))->trigger();
    QVERIFY(h.quitting);
    QCOMPARE(host_.client().phase, QStringLiteral("idle"));
    QVERIFY(host_.client().sessionId.isEmpty());
    QCOMPARE(h.titleLabel->text(), QStringLiteral("Не в сети"));
    QVERIFY(!h.trayIcon->isVisible());
    // The viewer learns that the session ended.
    QTRY_VERIFY2_WITH_TIMEOUT(viewer_.client().sessionId.isEmpty(), report().constData(), kWaitMs);
    // Closing now ends the window instead of hiding it.
    QVERIFY(host_.window->close());
}

KRV_TEST_XVFB_MAIN(CentralWindowE2eTest)
#include "test_central_window_e2e.moc"
