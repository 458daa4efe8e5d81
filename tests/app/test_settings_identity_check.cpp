// The settings dialog's machine identity check against a scripted machine service: the exchange
// runs on a thread of its own while the dialog stays responsive, a second click starts no second
// exchange, the answer is shown only while nothing changed meanwhile, and a dialog closed before
// the answer is left alone. The client is set up as registered and online without a server, so
// no process is started.
#include "app/settings_dialog.h"

#include "app/machine_identity_check.h"
#include "central/central_client.h"
#include "platform/local_pipe.h"
#include "security/central_identity.h"
#include "tests/app/central_window_support.h"
#include "tests/fakes/fake_machine_service.h"
#include "tests/support/test_environment.h"

#include <QCryptographicHash>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using krv::CentralClient;
using krv::SettingsDialog;

namespace {

QString const kDeviceId = QStringLiteral("123456789");
QString const kTitle = QStringLiteral("Машинная идентичность");
QString const kUnavailable =
    QStringLiteral("Защищённый локальный канал или машинный ключ недоступен. Регистрация не изменена.");

// What happens while the exchange runs.
enum class Meanwhile { Nothing, SessionStarts, DialogCloses };

} // namespace

Q_DECLARE_METATYPE(Meanwhile)

class SettingsIdentityCheckTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void identityCheck_data();
    void identityCheck();

private:
    QTemporaryDir pipeFolder_{QStringLiteral("/tmp/krv-window-pipe-XXXXXX")};
};

void SettingsIdentityCheckTest::init()
{
    QVERIFY(pipeFolder_.isValid());
    krv::LocalPipe::setFolder(pipeFolder_.path());
    // The scripted service runs as this test; it stands in for LocalSystem.
    krv::LocalPipe::setLocalSystemUidForTesting(static_cast<std::uint32_t>(getuid()));
}

void SettingsIdentityCheckTest::cleanup()
{
    krv::LocalPipe::setLocalSystemUidForTesting(krv::LocalPipe::kLocalSystemUid);
    krv::LocalPipe::setFolder(QString());
}

void SettingsIdentityCheckTest::identityCheck_data()
{
    QTest::addColumn<bool>("service");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<Meanwhile>("meanwhile");
    QTest::addColumn<QString>("shown");
    QByteArray key(91, '\0');
    for (int i = 0; i < key.size(); ++i)
        key[i] = char(i * 7);
    QByteArray const reply = QByteArray("public=") + key.toHex();
    QString const fingerprint = QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex());
    QString const identity = QStringLiteral("ID: %1\nОтпечаток машинного ключа: %2\nЭто проверка открытого ключа. "
                                            "Привязка пока не активируется; разрешения удалённого доступа не "
                                            "изменены.")
                                 .arg(kDeviceId, fingerprint);
    QTest::newRow("machine key") << true << reply << Meanwhile::Nothing << identity;
    QTest::newRow("upper-case key") << true << QByteArray("public=") + key.toHex().toUpper() << Meanwhile::Nothing
                                    << kUnavailable;
    QTest::newRow("no service") << false << QByteArray() << Meanwhile::Nothing << kUnavailable;
    QTest::newRow("a session began meanwhile") << true << reply << Meanwhile::SessionStarts << QString();
    QTest::newRow("dialog closed meanwhile") << true << reply << Meanwhile::DialogCloses << QString();
}

void SettingsIdentityCheckTest::identityCheck()
{
    QFETCH(bool, service);
    QFETCH(QByteArray, reply);
    QFETCH(Meanwhile, meanwhile);
    QFETCH(QString, shown);

    QSettings settings;
    CentralClient client(settings);
    client.sessionsAuthorized = true;
    client.phase = QStringLiteral("online");
    client.identity = {{QStringLiteral("id"), kDeviceId}, {QStringLiteral("state"), QStringLiteral("active")}};
    QString error;
    client.key = krv::CentralIdentity::create(QStringLiteral("software"), error);
    QVERIFY2(client.key != nullptr, qPrintable(error));
    QVERIFY(!client.ownFingerprint().isEmpty());

    krv::test::FakeMachineService::Script script;
    script.reply = reply;
    // The pipe appears late (within the 1500 ms the client waits for it), so the exchange is
    // still running when the button's click returns.
    script.listenDelayMs = 1000;
    krv::test::FakeMachineService machine(kDeviceId, script);
    if (service)
        QVERIFY(machine.start());

    krv::MachineIdentityCheck check;
    SettingsDialog::Context context;
    context.client = &client;
    context.settings = &settings;
    context.ordinaryActiveSession = [] { return true; };
    context.saveLook = [](bool) {};
    context.identityCheck = &check;
    auto dialog = std::make_unique<SettingsDialog>(nullptr, std::move(context));
    dialog->show();
    QVERIFY(dialog->identityButton->isEnabled());
    QString title;
    QString text;
    QTimer* answer = krv::test::answerNextModal([&title, &text](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        title = box != nullptr ? box->windowTitle() : QStringLiteral("(not a message box)");
        text = box != nullptr ? box->text() : QString();
        modal->close();
    });
    dialog->identityButton->click();
    // The exchange runs off the GUI thread: the click is back while it waits for the pipe.
    QVERIFY(check.running());
    QVERIFY(!dialog->identityButton->isEnabled());
    // A second click while the first check runs starts no second exchange (counted below).
    dialog->identityButton->setEnabled(true);
    dialog->identityButton->click();

    if (meanwhile == Meanwhile::SessionStarts)
        client.sessionId = QStringLiteral("session-1");
    if (meanwhile == Meanwhile::DialogCloses)
        dialog.reset();

    if (shown.isEmpty()) {
        // The answer is delivered (and dropped) once the exchange has ended.
        QTRY_VERIFY_WITH_TIMEOUT(!check.running(), 15000);
        QTest::qWait(100);
        QVERIFY2(title.isEmpty(), qPrintable(text));
        delete answer;
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!title.isEmpty(), 15000);
        QCOMPARE(title, kTitle);
        QCOMPARE(text, shown);
        QTRY_VERIFY(dialog->identityButton->isEnabled());
    }
    QVERIFY(!check.running());
    if (service) {
        QCOMPARE(machine.received().value(0), QByteArray("inspect|") + kDeviceId.toLatin1());
        QCOMPARE(machine.acceptedConnections(), 1);
    }
}

KRV_TEST_WIDGETS_MAIN(SettingsIdentityCheckTest)
#include "test_settings_identity_check.moc"
