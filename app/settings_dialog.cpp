/*
 * Builds the modal settings dialog and carries out what the user chose in it. The access form only
 * gathers input; on save a pure function turns the form's state into unchanged, refused or
 * configure, and the dialog acts on that verdict through the client. The look goes its own way
 * through a callback, so a refused access change does not hold it back. The identity check is
 * asynchronous: its conditions are tested before it starts and again when the answer arrives,
 * because the client's state may have moved on meanwhile. The typed password lives in the form's
 * field and is wiped after a successful save and whenever the dialog finishes.
 */
#include "app/settings_dialog.h"

#include "app/central_window_private.h"
#include "app/client_style.h"
#include "app/machine_identity_check.h"
#include "app/secret_field.h"
#include "central/central_client.h"
#include "core/secure_bytes.h"
#include "security/access_policy.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>

#include <cstring>

namespace krvui {

namespace {

constexpr int kPasswordLength = 256;

void boxMargins(QCheckBox* box)
{
    box->setMinimumHeight(30);
    box->setContentsMargins(8, 3, 8, 3);
}

} // namespace

// The form learns only that a password is stored, not its text, so an empty field means that
// nothing new was typed rather than that no password exists. The initial values are kept beside
// the widgets so that saving can tell a change from an untouched form.
OwnerAccessForm::OwnerAccessForm(bool storedPassword, bool unattended, int rights, bool canEdit, QWidget* parent)
    : QWidget(parent), initialUnattended(unattended), hasPassword(storedPassword), initialRights(rights),
      editable(canEdit)
{
    auto* layout = new QFormLayout(this);
    layout->setContentsMargins(0, 8, 0, 8);
    layout->setHorizontalSpacing(12);
    layout->setVerticalSpacing(10);
    layout->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->setFormAlignment(Qt::AlignTop);
    layout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);

    passwordField = new krv::SecretField(kPasswordLength, true);
    passwordField->setObjectName(QStringLiteral("incomingPassword"));
    passwordField->setMinimumSize(210, 36);
    passwordField->setPlaceholderText(hasPassword ? QStringLiteral("Пароль сохранён (введите новый для смены)")
                                                  : QStringLiteral("Введите свой пароль"));
    showButton = new QPushButton(QStringLiteral("Показать"));
    showButton->setCheckable(true);
    showButton->setMinimumSize(88, 36);
    auto* passwordRow = new QHBoxLayout;
    passwordRow->setSpacing(8);
    passwordRow->addWidget(passwordField, 1);
    passwordRow->addWidget(showButton);
    layout->addRow(QStringLiteral("Пароль для входящих"), passwordRow);

    removeBox = new QCheckBox(QStringLiteral("Удалить пароль"));
    boxMargins(removeBox);
    // Set once here and left alone by enableRule below: there is nothing to remove without a
    // stored password, and a locked form offers no removal.
    removeBox->setEnabled(hasPassword && editable);
    layout->addRow(removeBox);
    unattendedBox = new QCheckBox(QStringLiteral("Разрешать подключения без подтверждения"));
    boxMargins(unattendedBox);
    unattendedBox->setChecked(unattended);
    layout->addRow(unattendedBox);
    // decideAccessSave always pairs unattended access with rights 3. A form opened with unattended
    // on and rights 1 would therefore raise them on save even if the user touched nothing, and the
    // note says so beforehand.
    if (unattended && rights != 3) {
        controlNote = new QLabel(QStringLiteral("Сохранение настроек разрешит управление мышью и клавиатурой для "
                                                "подключений без подтверждения."));
        controlNote->setWordWrap(true);
        layout->addRow(controlNote);
    }
    errorLabel = new QLabel;
    errorLabel->setWordWrap(true);
    errorLabel->setStyleSheet(QStringLiteral("color:#b03b47;"));
    errorLabel->setVisible(false);
    layout->addRow(errorLabel);

    QObject::connect(showButton, &QPushButton::toggled, this, [this](bool shown) {
        passwordField->setShown(shown);
        showButton->setText(shown ? QStringLiteral("Скрыть") : QStringLiteral("Показать"));
    });
    // Removal excludes the other choices: while its box is ticked, the password, its reveal button
    // and the unattended box are disabled. A form that is not editable keeps them disabled
    // whatever the boxes say.
    auto const enableRule = [this] {
        bool const on = editable && !removeBox->isChecked();
        passwordField->setEnabled(on);
        showButton->setEnabled(on);
        unattendedBox->setEnabled(on);
    };
    QObject::connect(removeBox, &QCheckBox::toggled, this, [this, enableRule](bool checked) {
        // A disabled check box keeps its tick and save() reads the tick, so unattended access has
        // to be cleared here, not just greyed out. Unticking removal later does not bring it back.
        if (checked)
            unattendedBox->setChecked(false);
        enableRule();
    });
    QObject::connect(unattendedBox, &QCheckBox::toggled, this, enableRule);
    // The boxes were set before the signals were connected, so the rule needs one explicit run to
    // establish the starting state.
    enableRule();
}

OwnerAccessForm::~OwnerAccessForm()
{
    // Child widgets are deleted by the QWidget base destructor, which runs after this body, so the
    // field still exists here.
    wipePassword();
}

void OwnerAccessForm::wipePassword() { passwordField->wipe(); }

} // namespace krvui

namespace krv {

namespace {

QString const kIdentityTitle = QStringLiteral("Машинная идентичность");
QString const kIdentityUnavailable =
    QStringLiteral("Защищённый локальный канал или машинный ключ недоступен. Регистрация не изменена.");
QString const kNeedPassword = QStringLiteral("Для подключения без подтверждения задайте пароль.");
QString const kPasswordTooLong = QStringLiteral("Пароль превышает технический предел: 256 байт.");
QString const kNotSaved =
    QStringLiteral("Настройки не сохранены. Завершите активный сеанс или проверьте регистрацию устройства.");
QString const kLookSaved = QStringLiteral(" Оформление сохранено.");
constexpr char kReplyPrefix[] = "public=";
constexpr std::size_t kPublicKeyHexLength = 182;

AccessSave refused(QString const& text)
{
    AccessSave save;
    save.kind = AccessSave::Kind::Refused;
    save.error = text;
    return save;
}

} // namespace

// The checks run in a fixed order: removal wins outright, then an untouched form, then a missing
// password, then the length. Nothing here touches widgets or the client, so the caller must carry
// out the verdict.
AccessSave decideAccessSave(bool remove, bool unattended, bool initialUnattended, int initialRights, bool hasPassword,
                            QString const& password)
{
    AccessSave save;
    save.kind = AccessSave::Kind::Configure;
    save.unattended = unattended;
    save.rights = unattended ? 3 : 1;
    save.remove = remove;
    // Removal returns before the password is looked at, so text left in the field can neither
    // block it nor be stored with it.
    if (remove) {
        save.clearPassword = true;
        return save;
    }
    if (password.isEmpty()) {
        // Stored rights matter only while unattended is on. Unattended on before and after with
        // rights 3 is unchanged; the same with rights 1 goes on to Configure, which sends 3.
        if (unattended == initialUnattended && (!unattended || initialRights == 3)) {
            save.kind = AccessSave::Kind::Unchanged;
            return save;
        }
        if (unattended && !hasPassword)
            return refused(kNeedPassword);
    }
    // The limit counts UTF-8 bytes, not characters: 200 Cyrillic letters take 400 bytes and are
    // refused, while 200 Latin letters take 200 and pass.
    if (password.toUtf8().size() > AccessPolicy::kMaxPasswordBytes)
        return refused(kPasswordTooLong);
    return save;
}

// Must pass before machineKeyFingerprint is called: that function cuts off the prefix without
// looking, and QByteArray::fromHex skips characters that are not hex digits instead of failing.
bool machineReplyValid(std::string const& reply)
{
    std::string_view const prefix(kReplyPrefix);
    // The length must match exactly, 7 + 182 = 189 characters, so even a trailing newline makes
    // the reply invalid.
    if (reply.size() != prefix.size() + kPublicKeyHexLength || reply.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < reply.size(); ++i) {
        char const c = reply[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Hashes the decoded key, 182 / 2 = 91 bytes, not its hex text. Hashing the text would give a
// different fingerprint.
QString machineKeyFingerprint(std::string const& reply)
{
    QByteArray const key = QByteArray::fromHex(QByteArray::fromStdString(reply.substr(std::strlen(kReplyPrefix))));
    return QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex());
}

// The client, the settings and ordinaryActiveSession are used while the dialog is being built and
// must be set. identityCheck may be null, in which case the button does nothing.
SettingsDialog::SettingsDialog(QWidget* parent, Context context) : QDialog(parent), context_(std::move(context))
{
    CentralClient const& client = *context_.client;
    setWindowTitle(QStringLiteral("Настройки Korvane"));
    setMinimumWidth(540);
    auto* layout = new QFormLayout(this);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setHorizontalSpacing(12);
    layout->setVerticalSpacing(12);
    layout->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);

    themeBox = new QCheckBox(QStringLiteral("Тёмная тема"));
    themeBox->setChecked(centralwindow::darkThemeStored(*context_.settings));
    krvui::boxMargins(themeBox);
    layout->addRow(themeBox);
    auto* note = new QLabel(QStringLiteral("По умолчанию каждое подключение требует согласия владельца. Постоянный "
                                           "доступ не заменяет вход в Windows и не работает на заблокированном "
                                           "рабочем столе."));
    note->setWordWrap(true);
    layout->addRow(note);
    identityButton = new QPushButton(QStringLiteral("Проверить машинную идентичность"));
    identityButton->setMinimumHeight(36);
    identityButton->setEnabled(identityCheckAllowed());
    layout->addRow(identityButton);

    // Sampled once, when the dialog opens. The form does not follow later changes, so save() goes
    // by the result of configureAccess instead.
    bool const idle = client.sessionId.isEmpty() && client.pendingRequestId.isEmpty();
    form = new krvui::OwnerAccessForm(!client.receivePassword.isEmpty(), client.unattended, client.policyRights,
                                      AccessPolicy::supported() && !client.profileScope().isEmpty() && idle);
    layout->addRow(form);

    auto* buttons = new QDialogButtonBox;
    saveButton = buttons->addButton(QStringLiteral("Сохранить"), QDialogButtonBox::AcceptRole);
    cancelButton = buttons->addButton(QStringLiteral("Отмена"), QDialogButtonBox::RejectRole);
    layout->addRow(buttons);
    // Connected to save() rather than to accept(), so that a refused save leaves the dialog open
    // with its message.
    connect(saveButton, &QPushButton::clicked, this, [this] { save(); });
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(identityButton, &QPushButton::clicked, this, [this] { checkIdentity(); });
    // Every way out (accept, reject, Escape, the close button) ends here.
    connect(this, &QDialog::finished, this, [this] { form->wipePassword(); });
}

SettingsDialog::~SettingsDialog()
{
    form->wipePassword();
}

void SettingsDialog::refuse(QString const& text)
{
    // The look does not depend on the access settings: it is kept even when they are refused.
    bool const dark = themeBox->isChecked();
    // Compared with the stored setting, not with the state at opening: once the look has been
    // stored, a second refusal no longer adds the note about it.
    bool const lookChanged = dark != centralwindow::darkThemeStored(*context_.settings);
    if (lookChanged)
        context_.saveLook(dark);
    form->errorLabel->setText(lookChanged ? text + kLookSaved : text);
    form->errorLabel->setVisible(true);
}

// An unchanged form skips the client and only stores the look. On refusal or a failed store the
// field keeps its text, so the user can correct it without typing it again.
void SettingsDialog::save()
{
    // This string is separate from the field's own content, so each path below has to wipe it or
    // move it away.
    QString password = form->passwordField->secret();
    AccessSave const decision =
        decideAccessSave(form->removeBox->isChecked(), form->unattendedBox->isChecked(), form->initialUnattended,
                         form->initialRights, form->hasPassword, password);
    if (decision.kind == AccessSave::Kind::Refused) {
        wipeString(password);
        refuse(decision.error);
        return;
    }
    if (decision.kind == AccessSave::Kind::Configure) {
        // Ticking removal disables the field but does not empty it. Text typed earlier is dropped
        // here so that it does not travel with the removal.
        if (decision.clearPassword)
            wipeString(password);
        bool const stored = context_.client->configureAccess(decision.unattended, std::move(password), decision.rights,
                                                             decision.remove);
        if (!stored) {
            refuse(kNotSaved);
            return;
        }
        form->wipePassword();
        form->errorLabel->setVisible(false);
    }
    // Either empty, when nothing changed, or moved from, after configuring; a moved-from QString
    // is still valid to use.
    wipeString(password);
    context_.saveLook(themeBox->isChecked());
    accept();
}

// Requires an available client with its own fingerprint, no session or pending request, and the
// ordinary desktop in the active session.
bool SettingsDialog::identityCheckAllowed() const
{
    CentralClient const& client = *context_.client;
    return client.sessionAvailable() && client.sessionId.isEmpty() && client.pendingRequestId.isEmpty() &&
           !client.ownFingerprint().isEmpty() && context_.ordinaryActiveSession();
}

void SettingsDialog::checkIdentity()
{
    // The button's state dates from when it was last set, so the conditions are tested again at
    // the click.
    if (!identityCheckAllowed() || context_.identityCheck == nullptr || context_.identityCheck->running())
        return;
    // Remembered so that showIdentity can tell whether the answer still belongs to the current
    // registration.
    QString const id = context_.client->storedId();
    QString const fingerprint = context_.client->ownFingerprint();
    identityButton->setEnabled(false);
    // The answer may come after the dialog has closed: then nothing is shown.
    QPointer<SettingsDialog> const dialog(this);
    // The callback touches widgets, so it has to be delivered on the GUI thread.
    context_.identityCheck->start(id.toStdString(), [dialog, id, fingerprint](std::string const& reply) {
        if (dialog.isNull())
            return;
        dialog->identityButton->setEnabled(dialog->identityCheckAllowed());
        dialog->showIdentity(id, fingerprint, reply);
    });
}

void SettingsDialog::showIdentity(QString const& id, QString const& fingerprint, std::string const& reply)
{
    if (!machineReplyValid(reply)) {
        QMessageBox::information(this, kIdentityTitle, kIdentityUnavailable);
        return;
    }
    // The ID or key may have changed while the check ran. Showing the reply beside another
    // registration would mislead, so it is dropped silently.
    if (!identityCheckAllowed() || context_.client->storedId() != id ||
        context_.client->ownFingerprint() != fingerprint)
        return;
    // The two-argument arg() fills both places in one pass, so a percent sign inside the ID is not
    // taken for a placeholder.
    QMessageBox::information(this, kIdentityTitle,
                             QStringLiteral("ID: %1\nОтпечаток машинного ключа: %2\nЭто проверка открытого ключа. "
                                            "Привязка пока не активируется; разрешения удалённого доступа не "
                                            "изменены.")
                                 .arg(id, machineKeyFingerprint(reply)));
}

void runSettingsDialog(QWidget* window, SettingsDialog::Context context)
{
    // The dialog lives on the stack and exec() returns only once it has finished, so it is
    // destroyed before its parent window can delete it as a child.
    SettingsDialog dialog(window, std::move(context));
    dialog.exec();
}

} // namespace krv
