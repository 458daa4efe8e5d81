#include "app/enrollment_dialogs.h"

#include "app/secret_field.h"
#include "central/central_client.h"
#include "core/secure_bytes.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSysInfo>
#include <QValidator>

namespace krv {

namespace {

QDialogButtonBox* okCancel(QDialog* dialog)
{
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return buttons;
}

QLineEdit* field(int maxLength)
{
    auto* edit = new QLineEdit;
    edit->setMaxLength(maxLength);
    return edit;
}

// Bounds the code by its length once surrounding blanks are left out, so that a pasted code
// with a blank before or after it is taken whole instead of cut at the field's limit. It counts
// in place: a trimmed copy would be one more copy of the code.
class TrimmedLengthValidator : public QValidator {
public:
    TrimmedLengthValidator(int limit, QObject* parent) : QValidator(parent), limit_(limit) {}
    State validate(QString& input, int&) const override
    {
        qsizetype begin = 0;
        qsizetype end = input.size();
        while (begin < end && input.at(begin).isSpace())
            ++begin;
        while (end > begin && input.at(end - 1).isSpace())
            --end;
        return end - begin <= limit_ ? Acceptable : Invalid;
    }

private:
    int limit_;
};

QString const kCodeDialogTitle = QStringLiteral("Код восстановления");

} // namespace

EnrollmentDialog::EnrollmentDialog(QWidget* parent, QString const& hostName) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Регистрация в закрытом пилоте"));
    auto* layout = new QFormLayout(this);
    login = field(kLoginLength);
    password = new SecretField(kAccountPasswordLength, true);
    invite = new SecretField(kInviteLength, true);
    label = field(kLabelLength);
    QString const name = hostName.left(kLabelLength);
    label->setText(name.isEmpty() ? QStringLiteral("Korvane") : name);
    protection = new QComboBox;
    protection->addItem(QStringLiteral("TPM"), QStringLiteral("tpm"));
    protection->addItem(QStringLiteral("Программное хранилище (без TPM)"), QStringLiteral("software"));
    protection->setCurrentIndex(0);
    prepareOnly = new QCheckBox(QStringLiteral("Только подготовить заявку (резерв ID администратором)"));
    layout->addRow(QStringLiteral("Логин"), login);
    layout->addRow(QStringLiteral("Пароль аккаунта"), password);
    layout->addRow(QStringLiteral("Одноразовое приглашение"), invite);
    layout->addRow(QStringLiteral("Название"), label);
    layout->addRow(QStringLiteral("Защита нового ключа"), protection);
    layout->addRow(prepareOnly);
    layout->addRow(okCancel(this));
    connect(this, &QDialog::finished, this, [this] { wipeSecrets(); });
}

EnrollmentDialog::~EnrollmentDialog() { wipeSecrets(); }

void EnrollmentDialog::enroll(CentralClient& client) const
{
    // The client keeps what it takes for the enrollment and wipes it; what it does not take is
    // wiped here.
    QString accountPassword = password->secret();
    QString invitation = invite->secret();
    client.enroll(protection->currentData().toString(), login->text(), accountPassword, invitation,
                  QStringLiteral("windows"), label->text(), prepareOnly->isChecked());
    wipeString(accountPassword);
    wipeString(invitation);
}

void EnrollmentDialog::wipeSecrets()
{
    password->wipe();
    invite->wipe();
}

RecoveryDialog::RecoveryDialog(QWidget* parent, QString const& keyFingerprint) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Восстановление прежнего ID"));
    auto* layout = new QFormLayout(this);
    auto* note = new QLabel(QStringLiteral("Сервер принял новый ключ, но для выдачи ID требуется подтверждение "
                                           "прежнего устройства. Не удаляйте приложение. Передайте администратору "
                                           "отпечаток ниже."));
    note->setWordWrap(true);
    layout->addRow(note);
    fingerprint = new QLineEdit(keyFingerprint);
    fingerprint->setReadOnly(true);
    fingerprint->setCursorPosition(0);
    layout->addRow(QStringLiteral("Отпечаток ключа"), fingerprint);
    auto* copy = new QPushButton(QStringLiteral("Копировать отпечаток"));
    connect(copy, &QPushButton::clicked, this, [this] {
        if (QClipboard* clipboard = QGuiApplication::clipboard())
            clipboard->setText(fingerprint->text());
    });
    layout->addRow(copy);
    // No limit of its own: the validator bounds the code without the blanks around it.
    codeField = new SecretField(SecretField::kWidgetLimit, true);
    codeField->setValidator(new TrimmedLengthValidator(kRecoveryCodeLength, codeField));
    layout->addRow(QStringLiteral("Одноразовый код"), codeField);
    layout->addRow(okCancel(this));
    connect(this, &QDialog::finished, this, [this] { wipeCode(); });
}

RecoveryDialog::~RecoveryDialog() { wipeCode(); }

QString RecoveryDialog::code() const
{
    QString typed = codeField->secret();
    QString code = typed.trimmed();
    wipeString(typed);
    return code;
}

void RecoveryDialog::wipeCode() { codeField->wipe(); }

bool recoveryApplies(CentralClient const& client)
{
    return client.deviceFirstFlow && client.recoveryRequired && !client.identity.contains(QLatin1String("id"));
}

void runEnrollmentDialog(QWidget* window, CentralClient& client)
{
    if (client.phase != QLatin1String("needs-enrollment"))
        return;
    EnrollmentDialog dialog(window, QSysInfo::machineHostName());
    // The fields are handed over before the dialog's close wipes them.
    QObject::connect(&dialog, &QDialog::accepted, &dialog, [&] { dialog.enroll(client); });
    dialog.exec();
}

void runRecoveryDialog(QWidget* window, CentralClient& client)
{
    if (!recoveryApplies(client))
        return;
    QString const keyFingerprint =
        client.identity.value(QLatin1String("key")).toObject().value(QLatin1String("fingerprint")).toString();
    RecoveryDialog dialog(window, keyFingerprint);
    // The code is read before the dialog's close wipes the field.
    QString code;
    QObject::connect(&dialog, &QDialog::accepted, &dialog, [&] { code = dialog.code(); });
    if (dialog.exec() != QDialog::Accepted)
        return;
    bool const accepted = client.recoverDevice(code);
    wipeString(code);
    if (!accepted)
        QMessageBox::warning(window, QStringLiteral("Восстановление ID"),
                             QStringLiteral("Проверьте формат кода и состояние клиента."));
}

void showRecoveryCode(QWidget* window, QString const& code)
{
    auto* dialog = new QDialog(window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(kCodeDialogTitle);
    auto* layout = new QFormLayout(dialog);
    auto* note = new QLabel(QStringLiteral("Код восстановления показывается один раз. Скопируйте его и храните в "
                                           "безопасном месте."));
    note->setWordWrap(true);
    layout->addRow(note);
    auto* shown = new SecretField(code.size(), false);
    shown->setSecret(code);
    shown->setObjectName(QStringLiteral("recoveryCode"));
    shown->setReadOnly(true);
    shown->setCursorPosition(0);
    layout->addRow(kCodeDialogTitle, shown);
    auto* copy = new QPushButton(QStringLiteral("Копировать код"));
    QObject::connect(copy, &QPushButton::clicked, dialog, [shown] {
        // The clipboard gets a copy of its own: the field's is zeroed when the dialog goes.
        if (QClipboard* clipboard = QGuiApplication::clipboard())
            clipboard->setText(shown->secret());
    });
    layout->addRow(copy);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    layout->addRow(buttons);
    QObject::connect(dialog, &QDialog::finished, dialog, [shown] { shown->wipe(); });
    dialog->open();
}

} // namespace krv
