// The central window's dialogs on a window whose client is registered with a scripted central
// server: the settings dialog's save rules and form, the machine service's reply rules, registration and recovery with
// their limits, the one-time display of a recovery code, and the about dialog.
#include "tests/app/central_window_support.h"

#include "app/about_dialog.h"
#include "app/client_style.h"
#include "app/enrollment_dialogs.h"
#include "app/settings_dialog.h"
#include "security/access_policy.h"
#include "tests/support/test_environment.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

using krv::CentralClient;
using krv::SettingsDialog;
using krv::test::RegisteredWindow;

namespace {

QString const kOwnerPassword = QStringLiteral("owner-pass-1");
QString const kNotSaved =
    QStringLiteral("Настройки не сохранены. Завершите активный сеанс или проверьте регистрацию устройства.");
QString const kNeedPassword = QStringLiteral("Для подключения без подтверждения задайте пароль.");
QString const kTooLong = QStringLiteral("Пароль превышает технический предел: 256 байт.");
QString const kValidCode = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234");

bool darkStored(QSettings& settings)
{
    return settings.value(QStringLiteral("darkTheme"), false).toBool();
}

// The settings dialog of a fixture's window, built as the window builds it.
std::unique_ptr<SettingsDialog> settingsOf(RegisteredWindow& fixture)
{
    return std::make_unique<SettingsDialog>(fixture.window.get(), fixture.d().settingsContext());
}

} // namespace

class CentralWindowDialogsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void settingsSave_data();
    void settingsSave();
    void settingsDuringSession();
    void settingsFormRules();
    void settingsLookOnlyWhenAccepted();
    void settingsPasswordWipedOnEveryWayOut_data();
    void settingsPasswordWipedOnEveryWayOut();
    void machineReplyRules_data();
    void machineReplyRules();
    void registrationHandsFieldsToClient_data();
    void registrationHandsFieldsToClient();
    void registrationCancelledCallsNothing();
    void registrationFieldLimits();
    void recoveryDialog_data();
    void recoveryDialog();
    void recoveryOnlyWithoutId();
    void recoveryCodeShownOnceAndWiped();
    void aboutWidthClamp_data();
    void aboutWidthClamp();
    void aboutLookAndEnter();
};

// Rows of the "Сохранить" rules: the stored policy, what the owner changes in the form, and the
// outcome (dialog accepted, error text, the policy afterwards).
void CentralWindowDialogsTest::settingsSave_data()
{
    QTest::addColumn<bool>("storedPassword");
    QTest::addColumn<bool>("storedUnattended");
    QTest::addColumn<int>("storedRights");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("unattended");
    QTest::addColumn<bool>("remove");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("unattendedAfter");
    QTest::addColumn<int>("rightsAfter");

    QByteArray const owner = kOwnerPassword.toUtf8();
    QString const cyrillic200(200, QChar(0x0436));
    QTest::newRow("nothing changed") << false << false << 1 << "" << false << false << true << "" << QByteArray()
                                     << false << 1;
    QTest::newRow("first password") << false << false << 1 << kOwnerPassword << false << false << true << "" << owner
                                    << false << 1;
    QTest::newRow("unattended with a new password")
        << false << false << 1 << kOwnerPassword << true << false << true << "" << owner << true << 3;
    QTest::newRow("unattended without any password")
        << false << false << 1 << "" << true << false << false << kNeedPassword << QByteArray() << false << 1;
    QTest::newRow("unattended keeps the stored password")
        << true << false << 1 << "" << true << false << true << "" << owner << true << 3;
    QTest::newRow("stored view-only unattended becomes control")
        << true << true << 1 << "" << true << false << true << "" << owner << true << 3;
    QTest::newRow("unattended with control unchanged")
        << true << true << 3 << "" << true << false << true << "" << owner << true << 3;
    QTest::newRow("unattended switched off")
        << true << true << 3 << "" << false << false << true << "" << owner << false << 1;
    QTest::newRow("remove the password") << true << true << 3 << "" << false << true << true << "" << QByteArray()
                                         << false << 1;
    QTest::newRow("200 Cyrillic letters pass the field but not 256 bytes")
        << false << false << 1 << cyrillic200 << false << false << false << kTooLong << QByteArray() << false << 1;
}

void CentralWindowDialogsTest::settingsSave()
{
    QFETCH(bool, storedPassword);
    QFETCH(bool, storedUnattended);
    QFETCH(int, storedRights);
    QFETCH(QString, typed);
    QFETCH(bool, unattended);
    QFETCH(bool, remove);
    QFETCH(bool, accepted);
    QFETCH(QString, error);
    QFETCH(QByteArray, password);
    QFETCH(bool, unattendedAfter);
    QFETCH(int, rightsAfter);
    RegisteredWindow fixture;
    QVERIFY(fixture.open());
    CentralClient& client = fixture.client();
    if (storedPassword)
        QVERIFY(client.configureAccess(storedUnattended, kOwnerPassword, storedRights, false));

    auto dialog = settingsOf(fixture);
    auto* form = dialog->form;
    QVERIFY(form->passwordField->isEnabled());
    QCOMPARE(form->controlNote != nullptr, storedUnattended && storedRights != 3);
    form->passwordField->setText(typed);
    QCOMPARE(form->passwordField->text(), typed);
    if (form->unattendedBox->isChecked() != unattended)
        form->unattendedBox->click();
    if (remove)
        form->removeBox->click();
    dialog->saveButton->click();

    QCOMPARE(dialog->result() == QDialog::Accepted, accepted);
    QCOMPARE(form->errorLabel->isVisibleTo(dialog.get()), !error.isEmpty());
    if (!error.isEmpty())
        QCOMPARE(form->errorLabel->text(), error);
    QCOMPARE(client.receivePassword, password);
    QCOMPARE(client.unattended, unattendedAfter);
    QCOMPARE(client.policyRights, rightsAfter);
    if (accepted)
        QVERIFY(form->passwordField->text().isEmpty());

    // What was stored is what a restarted client reads back.
    dialog.reset();
    if (accepted && !password.isEmpty()) {
        fixture.window.reset();
        fixture.window = std::make_unique<krv::CentralWindow>();
        QVERIFY(QTest::qWaitFor([&] { return fixture.client().sessionAvailable(); }, krv::test::kWindowWaitMs));
        QCOMPARE(fixture.client().receivePassword, password);
        QCOMPARE(fixture.client().unattended, unattendedAfter);
        QCOMPARE(fixture.client().policyRights, rightsAfter);
    }
}

void CentralWindowDialogsTest::settingsDuringSession()
{
    RegisteredWindow fixture;
    QVERIFY(fixture.open());
    CentralClient& client = fixture.client();
    fixture.d().ordinaryActiveSession = [] { return true; };
    QVERIFY(client.configureAccess(false, kOwnerPassword, 1, false));
    client.sessionId = QString(32, QLatin1Char('b'));
    {
        // Attended access: "Сохранить" changes nothing of the policy, only the look.
        auto dialog = settingsOf(fixture);
        QVERIFY(!dialog->identityButton->isEnabled());
        QVERIFY(!dialog->form->passwordField->isEnabled());
        QVERIFY(!dialog->form->unattendedBox->isEnabled());
        QVERIFY(!dialog->form->removeBox->isEnabled());
        dialog->themeBox->click();
        dialog->saveButton->click();
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        QVERIFY(darkStored(fixture.d().settings));
    }
    {
        // Unattended view-only access while a session runs: the raise to control that saving
        // means is refused, yet the look is kept, and the label says both.
        client.sessionId.clear();
        QVERIFY(client.configureAccess(true, QString(), 1, false));
        client.sessionId = QString(32, QLatin1Char('b'));
        auto dialog = settingsOf(fixture);
        dialog->themeBox->click();
        dialog->saveButton->click();
        QVERIFY(dialog->result() != QDialog::Accepted);
        QCOMPARE(dialog->form->errorLabel->text(), kNotSaved + QStringLiteral(" Оформление сохранено."));
        QVERIFY(!darkStored(fixture.d().settings));
        QCOMPARE(client.policyRights, 1);
    }
    client.sessionId.clear();
}

void CentralWindowDialogsTest::settingsFormRules()
{
    RegisteredWindow fixture;
    QVERIFY(fixture.open());
    CentralClient& client = fixture.client();
    fixture.d().ordinaryActiveSession = [] { return false; };
    {
        auto dialog = settingsOf(fixture);
        auto* form = dialog->form;
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Настройки Korvane"));
        QCOMPARE(form->passwordField->objectName(), QStringLiteral("incomingPassword"));
        QCOMPARE(form->passwordField->maxLength(), 256);
        QCOMPARE(form->passwordField->placeholderText(), QStringLiteral("Введите свой пароль"));
        QVERIFY(!form->removeBox->isEnabled());
        // The check needs the active console session in the ordinary state.
        QVERIFY(!dialog->identityButton->isEnabled());

        QCOMPARE(form->passwordField->echoMode(), QLineEdit::Password);
        form->showButton->click();
        QCOMPARE(form->passwordField->echoMode(), QLineEdit::Normal);
        QCOMPARE(form->showButton->text(), QStringLiteral("Скрыть"));
        form->showButton->click();
        QCOMPARE(form->passwordField->echoMode(), QLineEdit::Password);
        QCOMPARE(form->showButton->text(), QStringLiteral("Показать"));
    }
    QVERIFY(client.configureAccess(true, kOwnerPassword, 3, false));
    fixture.d().ordinaryActiveSession = [] { return true; };
    auto dialog = settingsOf(fixture);
    auto* form = dialog->form;
    QVERIFY(dialog->identityButton->isEnabled());
    QCOMPARE(form->passwordField->placeholderText(), QStringLiteral("Пароль сохранён (введите новый для смены)"));
    QVERIFY(form->unattendedBox->isChecked());
    QVERIFY(form->removeBox->isEnabled());
    form->removeBox->click();
    QVERIFY(!form->unattendedBox->isChecked());
    QVERIFY(!form->unattendedBox->isEnabled());
    QVERIFY(!form->passwordField->isEnabled());
    QVERIFY(!form->showButton->isEnabled());
    form->removeBox->click();
    QVERIFY(form->unattendedBox->isEnabled());
    QVERIFY(form->passwordField->isEnabled());
}

void CentralWindowDialogsTest::settingsLookOnlyWhenAccepted()
{
    RegisteredWindow fixture;
    QVERIFY(fixture.open());
    auto& d = fixture.d();
    QString const lightSheet = fixture.window->styleSheet();

    // Through the window's own button: a cancelled dialog changes nothing.
    krv::test::answerNextModal([](QWidget* modal) {
        auto* dialog = static_cast<SettingsDialog*>(modal);
        dialog->themeBox->click();
        dialog->cancelButton->click();
    });
    d.settingsButton->click();
    QVERIFY(!darkStored(d.settings));
    QCOMPARE(fixture.window->styleSheet(), lightSheet);

    krv::test::answerNextModal([](QWidget* modal) {
        auto* dialog = static_cast<SettingsDialog*>(modal);
        dialog->themeBox->click();
        dialog->saveButton->click();
    });
    d.settingsButton->click();
    QVERIFY(darkStored(d.settings));
    QCOMPARE(fixture.window->styleSheet(), krvui::sheet(true));
}

void CentralWindowDialogsTest::settingsPasswordWipedOnEveryWayOut_data()
{
    QTest::addColumn<QString>("way");
    QTest::newRow("save") << "save";
    QTest::newRow("cancel") << "cancel";
    QTest::newRow("escape") << "escape";
    QTest::newRow("refused save, then closed") << "refused";
}

void CentralWindowDialogsTest::settingsPasswordWipedOnEveryWayOut()
{
    QFETCH(QString, way);
    RegisteredWindow fixture;
    QVERIFY(fixture.open());
    auto dialog = settingsOf(fixture);
    dialog->show();
    dialog->form->passwordField->setText(way == QLatin1String("refused") ? QString(200, QChar(0x0436))
                                                                         : kOwnerPassword);
    if (way == QLatin1String("save")) {
        dialog->saveButton->click();
    } else if (way == QLatin1String("cancel")) {
        dialog->cancelButton->click();
    } else if (way == QLatin1String("escape")) {
        QTest::keyClick(dialog.get(), Qt::Key_Escape);
    } else {
        dialog->saveButton->click();
        QVERIFY(!dialog->form->passwordField->text().isEmpty());
        dialog->close();
    }
    QVERIFY(!dialog->isVisible());
    QVERIFY(dialog->form->passwordField->text().isEmpty());
    // No undo step brings the text back.
    dialog->form->passwordField->undo();
    QVERIFY(dialog->form->passwordField->text().isEmpty());
}

void CentralWindowDialogsTest::machineReplyRules_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("valid");
    QTest::newRow("182 lower-case hex") << QByteArray("public=") + QByteArray(182, 'f') << true;
    QTest::newRow("upper-case hex") << QByteArray("public=") + QByteArray(182, 'F') << false;
    QTest::newRow("181 digits") << QByteArray("public=") + QByteArray(181, 'a') << false;
    QTest::newRow("183 digits") << QByteArray("public=") + QByteArray(183, 'a') << false;
    QTest::newRow("other prefix") << QByteArray("pubkey=") + QByteArray(182, 'a') << false;
    QTest::newRow("not hex") << QByteArray("public=") + QByteArray(181, 'a') + 'g' << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void CentralWindowDialogsTest::machineReplyRules()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, valid);
    QCOMPARE(krv::machineReplyValid(reply.toStdString()), valid);
}

void CentralWindowDialogsTest::registrationHandsFieldsToClient_data()
{
    QTest::addColumn<int>("protection");
    QTest::addColumn<QString>("title");
    QTest::newRow("software key") << 1 << QString();
    // No TPM on this machine: the client says so and waits for another choice.
    QTest::newRow("TPM key") << 0 << QStringLiteral("Ключ не создан");
}

void CentralWindowDialogsTest::registrationHandsFieldsToClient()
{
    QFETCH(int, protection);
    QFETCH(QString, title);
    RegisteredWindow fixture;
    QVERIFY(fixture.openForEnrollment());
    auto& d = fixture.d();
    QVERIFY(d.enrollButton->isVisibleTo(fixture.window.get()));
    QVERIFY(d.enrollButton->isEnabled());
    QCOMPARE(d.detailLabel->text(),
             QStringLiteral("Сначала зарегистрируйте это устройство. Введённый ID сохранится в поле."));

    QString passwordAfter = QStringLiteral("unset");
    krv::test::answerNextModal([&](QWidget* modal) {
        auto* dialog = static_cast<krv::EnrollmentDialog*>(modal);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Регистрация в закрытом пилоте"));
        QCOMPARE(dialog->protection->itemText(0), QStringLiteral("TPM"));
        QCOMPARE(dialog->protection->itemText(1), QStringLiteral("Программное хранилище (без TPM)"));
        QCOMPARE(dialog->protection->currentIndex(), 0);
        dialog->login->setText(QStringLiteral(" pilot-user "));
        dialog->password->setText(QStringLiteral("account-pass"));
        dialog->invite->setText(QStringLiteral("INVITE-1"));
        dialog->label->setText(QStringLiteral("Рабочий ПК"));
        dialog->protection->setCurrentIndex(protection);
        QObject::connect(dialog, &QDialog::finished,
                         [&passwordAfter, dialog] { passwordAfter = dialog->password->text(); });
        dialog->accept();
    });
    d.enrollButton->click();
    QVERIFY(passwordAfter.isEmpty());
    if (!title.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(d.titleLabel->text(), title, 10000);
        QCOMPARE(d.stateLabel->text(), QStringLiteral("Выбранный уровень защиты недоступен. Выберите другой явно."));
        QCOMPARE(fixture.server.count(QStringLiteral("enroll_submit")), 0);
        return;
    }
    QJsonObject const submit = fixture.server.waitFor(QStringLiteral("enroll_submit"));
    QCOMPARE(submit.value("invite").toString(), QStringLiteral("INVITE-1"));
    QCOMPARE(submit.value("platform").toString(), QStringLiteral("windows"));
    QCOMPARE(submit.value("label").toString(), QStringLiteral("Рабочий ПК"));
    QCOMPARE(fixture.client().enrollLogin, QStringLiteral(" pilot-user "));
}

void CentralWindowDialogsTest::registrationCancelledCallsNothing()
{
    RegisteredWindow fixture;
    QVERIFY(fixture.openForEnrollment());
    QString passwordAfter = QStringLiteral("unset");
    QString inviteAfter = QStringLiteral("unset");
    krv::test::answerNextModal([&](QWidget* modal) {
        auto* dialog = static_cast<krv::EnrollmentDialog*>(modal);
        dialog->login->setText(QStringLiteral("pilot-user"));
        dialog->password->setText(QStringLiteral("account-pass"));
        dialog->invite->setText(QStringLiteral("INVITE-1"));
        QObject::connect(dialog, &QDialog::finished, [&, dialog] {
            passwordAfter = dialog->password->text();
            inviteAfter = dialog->invite->text();
        });
        dialog->reject();
    });
    fixture.d().enrollButton->click();
    QVERIFY(passwordAfter.isEmpty());
    QVERIFY(inviteAfter.isEmpty());
    QTest::qWait(300);
    QCOMPARE(fixture.client().phase, QStringLiteral("needs-enrollment"));
    QVERIFY(fixture.client().enrollLogin.isEmpty());
}

void CentralWindowDialogsTest::registrationFieldLimits()
{
    krv::EnrollmentDialog named(nullptr, QString(200, QLatin1Char('h')));
    QCOMPARE(named.login->maxLength(), 64);
    QCOMPARE(named.password->maxLength(), 512);
    QCOMPARE(named.password->echoMode(), QLineEdit::Password);
    QCOMPARE(named.invite->maxLength(), 128);
    QCOMPARE(named.invite->echoMode(), QLineEdit::Password);
    QCOMPARE(named.label->maxLength(), 128);
    QCOMPARE(named.label->text(), QString(128, QLatin1Char('h')));
    QVERIFY(!named.prepareOnly->isChecked());
    QCOMPARE(named.prepareOnly->text(), QStringLiteral("Только подготовить заявку (резерв ID администратором)"));
    krv::EnrollmentDialog unnamed(nullptr, QString());
    QCOMPARE(unnamed.label->text(), QStringLiteral("Korvane"));
}

void CentralWindowDialogsTest::recoveryDialog_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("valid code") << kValidCode << true;
    QTest::newRow("valid code pasted between blanks")
        << QStringLiteral("  ") + kValidCode + QStringLiteral(" \t") << true;
    QTest::newRow("42 characters") << kValidCode.left(42) << false;
    QTest::newRow("a dot inside") << kValidCode.left(42) + QLatin1Char('.') << false;
}

void CentralWindowDialogsTest::recoveryDialog()
{
    QFETCH(QString, typed);
    QFETCH(bool, accepted);
    RegisteredWindow fixture;
    QVERIFY(fixture.open());
    auto& d = fixture.d();
    CentralClient& client = fixture.client();
    // The state in which the server asks to confirm the earlier device.
    client.identity.remove(QStringLiteral("id"));
    client.deviceFirstFlow = client.recoveryRequired = true;
    d.refreshHomePage();
    QVERIFY(d.restoreButton->isVisibleTo(fixture.window.get()));
    QVERIFY(d.restoreButton->isEnabled());
    QString const fingerprint = client.identity.value("key").toObject().value("fingerprint").toString();
    QCOMPARE(fingerprint.size(), 64);

    QString codeAfter = QStringLiteral("unset");
    QString warningTitle;
    QString warningText;
    krv::test::answerNextModal([&](QWidget* modal) {
        auto* dialog = static_cast<krv::RecoveryDialog*>(modal);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Восстановление прежнего ID"));
        QCOMPARE(dialog->fingerprint->text(), fingerprint);
        QVERIFY(dialog->fingerprint->isReadOnly());
        QCOMPARE(dialog->fingerprint->cursorPosition(), 0);
        QPushButton* copy = nullptr;
        for (auto* button : dialog->findChildren<QPushButton*>())
            if (button->text() == QStringLiteral("Копировать отпечаток"))
                copy = button;
        QVERIFY(copy != nullptr);
        copy->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), fingerprint);
        // Pasted whole: the blanks around a code do not count against its length.
        dialog->codeField->selectAll();
        dialog->codeField->insert(typed);
        QCOMPARE(dialog->codeField->text(), typed);
        QCOMPARE(dialog->codeField->echoMode(), QLineEdit::Password);
        QObject::connect(dialog, &QDialog::finished, [&codeAfter, dialog] { codeAfter = dialog->codeField->text(); });
        if (!accepted)
            krv::test::readNextMessage(&warningTitle, &warningText);
        dialog->accept();
    });
    d.restoreButton->click();
    QVERIFY(codeAfter.isEmpty());
    if (accepted) {
        QVERIFY(warningTitle.isEmpty());
        QCOMPARE(client.recoveryCode, kValidCode);
    } else {
        QCOMPARE(warningTitle, QStringLiteral("Восстановление ID"));
        QCOMPARE(warningText, QStringLiteral("Проверьте формат кода и состояние клиента."));
        QVERIFY(client.recoveryRequired);
    }
}

void CentralWindowDialogsTest::recoveryOnlyWithoutId()
{
    RegisteredWindow fixture;
    QVERIFY(fixture.open());
    auto& d = fixture.d();
    fixture.client().deviceFirstFlow = fixture.client().recoveryRequired = true;
    d.refreshHomePage();
    QVERIFY(!d.restoreButton->isVisibleTo(fixture.window.get()));
    bool opened = false;
    QTimer* poll = krv::test::answerNextModal([&opened](QWidget* modal) {
        opened = true;
        modal->close();
    });
    // A dialog that opened would run until the poll closed it.
    d.openRecovery();
    QVERIFY(!opened);
    delete poll;
}

void CentralWindowDialogsTest::recoveryCodeShownOnceAndWiped()
{
    RegisteredWindow fixture;
    QVERIFY(fixture.open());
    fixture.client().onRecoveryCode(kValidCode);
    QDialog* shown = nullptr;
    for (auto* dialog : fixture.window->findChildren<QDialog*>())
        if (dialog->isVisible())
            shown = dialog;
    QVERIFY(shown != nullptr);
    auto* field = shown->findChild<QLineEdit*>(QStringLiteral("recoveryCode"));
    QVERIFY(field != nullptr);
    QCOMPARE(field->text(), kValidCode);
    QVERIFY(field->isReadOnly());
    for (auto* button : shown->findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("Копировать код"))
            button->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), kValidCode);
    QPointer<QDialog> guard(shown);
    shown->accept();
    QVERIFY(field->text().isEmpty());
    QTRY_VERIFY(guard.isNull());
}

void CentralWindowDialogsTest::aboutWidthClamp_data()
{
    QTest::addColumn<int>("windowWidth");
    QTest::addColumn<int>("minimum");
    QTest::newRow("wide window") << 600 << 340;
    QTest::newRow("380 wide") << 380 << 340;
    QTest::newRow("300 wide") << 300 << 260;
    QTest::newRow("260 wide") << 260 << 220;
    QTest::newRow("narrow window") << 200 << 220;
}

void CentralWindowDialogsTest::aboutWidthClamp()
{
    QFETCH(int, windowWidth);
    QFETCH(int, minimum);
    QWidget window;
    window.resize(windowWidth, 300);
    QSettings settings(QLatin1String(krv::kSettingsOrganization), QStringLiteral("KorvaneCentral"));
    std::unique_ptr<QDialog> dialog(krv::buildAboutDialog(&window, settings));
    QCOMPARE(dialog->minimumWidth(), minimum);
}

void CentralWindowDialogsTest::aboutLookAndEnter()
{
    RegisteredWindow fixture;
    QVERIFY(fixture.open());
    auto& d = fixture.d();
    QString const frame = QStringLiteral("QDialog#aboutDialog { border: 2px solid #147579; }");
    for (bool dark : {false, true}) {
        d.settings.setValue(QStringLiteral("darkTheme"), dark);
        bool closed = false;
        krv::test::answerNextModal([&](QWidget* modal) {
            QCOMPARE(modal->objectName(), QStringLiteral("aboutDialog"));
            QCOMPARE(modal->windowTitle(), QStringLiteral("О программе"));
            QCOMPARE(modal->styleSheet(), krvui::sheet(dark) + frame);
            auto* title = modal->findChild<QLabel*>();
            QCOMPARE(title->text(), QStringLiteral("Korvane 1.1.28"));
            auto* ok = modal->findChild<QPushButton*>();
            QCOMPARE(ok->text(), QStringLiteral("ОК"));
            QVERIFY(ok->isDefault());
            QCOMPARE(ok->minimumHeight(), 44);
            QTest::keyClick(modal, Qt::Key_Return);
            closed = !modal->isVisible();
        });
        d.aboutButton->click();
        QVERIFY(closed);
    }
}

KRV_TEST_WIDGETS_MAIN(CentralWindowDialogsTest)
#include "test_central_window_dialogs.moc"
