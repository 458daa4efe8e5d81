// The home page of the central window: its widgets, the rule set that decides what is enabled,
// visible and written, the target-ID reactions and the home-page actions.
#include "app/central_window_private.h"

#include "app/client_style.h"
#include "app/enrollment_dialogs.h"
#include "core/secure_bytes.h"
#include "security/access_policy.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

namespace krv {

using namespace centralwindow;

namespace {

QString const kNoId = QStringLiteral("—");
QString const kCopyId = QStringLiteral("Копировать ID");
QString const kStatusChecking = QStringLiteral("Статус уточняется…");
QString const kForgetFailed = QStringLiteral("Не удалось удалить сохранённый пароль.");
// The detail's two sentences for a client that cannot have sessions yet; they are true only
// while that lasts.
QString const kEnrollFirst = QStringLiteral("Сначала зарегистрируйте это устройство. Введённый ID сохранится в поле.");
QString const kSessionsUnavailable =
    QStringLiteral("Подключение пока недоступно: требуется авторизация устройства и поддержка сеансов сервером.");

QFrame* card(QVBoxLayout*& layout)
{
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("card"));
    layout = new QVBoxLayout(frame);
    layout->setContentsMargins(20, 18, 20, 18);
    layout->setSpacing(8);
    return frame;
}

QLabel* wrappedMuted(QString const& text)
{
    QLabel* label = krvui::mutedLabel(text);
    label->setWordWrap(true);
    return label;
}

QPushButton* pushButton(QString const& text)
{
    auto* button = new QPushButton(text);
    krvui::button(button, nullptr);
    return button;
}

QString accessNoteText(CentralClient const& client)
{
    if (client.viewerOnlySession)
        return QStringLiteral("RDP: можно подключаться к другим компьютерам. Входящие подключения к физическому экрану недоступны.");
    if (client.desktopBlocked)
        return QStringLiteral("Рабочий стол заблокирован или недоступен. Удалённое управление отключено.");
    if (client.unattended && client.policyRights == 3)
        return QStringLiteral("Постоянный доступ включён: просмотр и управление.");
    if (client.unattended)
        return QStringLiteral("Постоянный доступ включён: только просмотр.");
    if (!client.receivePassword.isEmpty())
        return QStringLiteral("Пароль установлен. Входящие запросы требуют вашего подтверждения.");
    return QStringLiteral("Пароль не установлен. Задайте его в настройках; беспарольный режим пока недоступен.");
}

} // namespace

void CentralWindowPrivate::buildHomePage()
{
    auto* root = new QVBoxLayout(q);
    root->setContentsMargins(18, 18, 18, 18);

    auto* header = new QFrame;
    header->setObjectName(QStringLiteral("header"));
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->addWidget(krvui::label(QStringLiteral("Korvane %1").arg(version()), "brand"));
    headerLayout->addWidget(krvui::label(QStringLiteral("Автоматическая идентификация устройства"), "brandSub"));
    root->addWidget(header);

    titleLabel = krvui::label(QStringLiteral("Подключение"), "title");
    stateLabel = krvui::mutedLabel(QStringLiteral("Центральный сервер"));
    stateLabel->setWordWrap(true);
    stateLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    root->addWidget(titleLabel);
    root->addWidget(stateLabel);

    auto* cards = new QHBoxLayout;
    QVBoxLayout* own = nullptr;
    QFrame* ownCard = card(own);
    own->addWidget(krvui::label(QStringLiteral("ВАШЕ УСТРОЙСТВО"), "eyebrow"));
    ownIdLabel = krvui::label(kNoId, "title");
    ownIdLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    own->addWidget(ownIdLabel);
    copyIdButton = pushButton(kCopyId);
    copyIdButton->setObjectName(QStringLiteral("copyLocalDeviceId"));
    copyIdButton->setEnabled(false);
    own->addWidget(copyIdButton);
    enrollButton = pushButton(QStringLiteral("Регистрация устройства"));
    enrollButton->setEnabled(false);
    enrollButton->setVisible(false);
    own->addWidget(enrollButton);
    restoreButton = pushButton(QStringLiteral("Подтвердить прежнее устройство"));
    restoreButton->setEnabled(false);
    restoreButton->setVisible(false);
    own->addWidget(restoreButton);
    accessNote = wrappedMuted(QString());
    own->addWidget(accessNote);
    revokeButton = pushButton(QStringLiteral("Отключить постоянный доступ"));
    revokeButton->setVisible(false);
    own->addWidget(revokeButton);
    own->addStretch();
    cards->addWidget(ownCard, 1);

    QVBoxLayout* other = nullptr;
    QFrame* otherCard = card(other);
    other->addWidget(krvui::label(QStringLiteral("ДРУГОЕ УСТРОЙСТВО"), "eyebrow"));
    targetIdField = new QLineEdit;
    targetIdField->setObjectName(QStringLiteral("targetDeviceId"));
    targetIdField->setPlaceholderText(QStringLiteral("9-значный ID устройства"));
    targetIdField->setMaxLength(kTargetIdLength);
    targetIdField->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{9}")), targetIdField));
    other->addWidget(targetIdField);
    targetStatusLabel = wrappedMuted(enterTargetText());
    targetStatusLabel->setObjectName(QStringLiteral("targetDeviceStatus"));
    other->addWidget(targetStatusLabel);
    remotePasswordField = new QLineEdit;
    remotePasswordField->setPlaceholderText(QStringLiteral("Пароль удалённого компьютера"));
    remotePasswordField->setMaxLength(kRemotePasswordLength);
    remotePasswordField->setEchoMode(QLineEdit::Password);
    remotePasswordField->setEnabled(false);
    other->addWidget(remotePasswordField);
    rememberBox = new QCheckBox(QStringLiteral("Запомнить пароль"));
    rememberBox->setObjectName(QStringLiteral("rememberRemotePassword"));
    rememberBox->setContentsMargins(8, 3, 8, 3);
    rememberBox->setVisible(RemotePasswordVault::supported());
    other->addWidget(rememberBox);
    rememberNote = wrappedMuted(QString());
    rememberNote->setVisible(false);
    other->addWidget(rememberNote);
    connectButton = pushButton(QStringLiteral("Подключиться"));
    connectButton->setObjectName(QStringLiteral("connectDevice"));
    connectButton->setEnabled(false);
    other->addWidget(connectButton);
    detailLabel = wrappedMuted(
        QStringLiteral("Можно ввести ID. Для подключения требуется доступный сервер и регистрация устройства."));
    detailLabel->setObjectName(QStringLiteral("sessionAvailability"));
    other->addWidget(detailLabel);
    endButton = pushButton(QStringLiteral("Отменить запрос"));
    endButton->setEnabled(false);
    other->addWidget(endButton);
    acceptButton = pushButton(QStringLiteral("Принять подключение"));
    acceptButton->setEnabled(false);
    other->addWidget(acceptButton);
    other->addStretch();
    cards->addWidget(otherCard, 1);
    root->addLayout(cards);
}

void CentralWindowPrivate::connectHomePage()
{
    QObject::connect(restoreButton, &QPushButton::clicked, q, [this] { openRecovery(); });
    QObject::connect(rememberBox, &QCheckBox::toggled, q, [this](bool checked) { rememberToggled(checked); });
    client.onPasswordSaved = [this](QString peer, bool saved) { onPasswordSaved(peer, saved); };

    auto* bottom = new QHBoxLayout;
    availabilityBox = new QComboBox;
    availabilityBox->addItem(QStringLiteral("Доступен"));
    availabilityBox->addItem(QStringLiteral("Не беспокоить"));
    availabilityBox->setCurrentIndex(client.dnd ? 1 : 0);
    bottom->addWidget(availabilityBox);
    settingsButton = pushButton(QStringLiteral("Настройки"));
    aboutButton = pushButton(QStringLiteral("О программе"));
    bottom->addWidget(settingsButton);
    bottom->addWidget(aboutButton);
    bottom->addStretch();
    auto* root = static_cast<QVBoxLayout*>(q->layout());
    root->addLayout(bottom);
    root->addWidget(krvui::mutedLabel(QStringLiteral(KRV_CENTRAL_HOST) + QStringLiteral(" · Защищённое подключение")));
    QObject::connect(copyIdButton, &QPushButton::clicked, q, [this] { copyIdAction(); });
    QObject::connect(availabilityBox, &QComboBox::currentIndexChanged, q,
                     [this](int index) { availabilityChanged(index); });

    statusPollTimer = new QTimer(q);
    statusPollTimer->setInterval(kStatusPollMs);
    QObject::connect(statusPollTimer, &QTimer::timeout, q, [this] { queryTargetStatus(); });
    statusPollTimer->start();
    statusDebounceTimer = new QTimer(q);
    statusDebounceTimer->setSingleShot(true);
    statusDebounceTimer->setInterval(kStatusDebounceMs);
    QObject::connect(statusDebounceTimer, &QTimer::timeout, q, [this] { queryTargetStatus(); });

    QObject::connect(targetIdField, &QLineEdit::textChanged, q, [this] { targetStatusReaction(); });
    client.onDeviceStatus = [this](QString target, QString status) { onDeviceStatus(target, status); };
    QObject::connect(remotePasswordField, &QLineEdit::textChanged, q, [this] { refreshHomePage(); });
    QObject::connect(targetIdField, &QLineEdit::textChanged, q, [this](QString const& text) {
        loadedScope = client.profileScope();
        loadRememberedPassword(text);
        refreshHomePage();
    });
    QObject::connect(targetIdField, &QLineEdit::returnPressed, q, [this] {
        if (connectButton->isEnabled())
            connectButton->click();
    });
    QObject::connect(connectButton, &QPushButton::clicked, q, [this] { connectAction(); });
    QObject::connect(endButton, &QPushButton::clicked, q, [this] { endAction(); });
    QObject::connect(acceptButton, &QPushButton::clicked, q, [this] { acceptAction(); });
    QObject::connect(revokeButton, &QPushButton::clicked, q, [this] { revokeAction(); });
    QObject::connect(settingsButton, &QPushButton::clicked, q, [this] { openSettings(); });
    QObject::connect(aboutButton, &QPushButton::clicked, q, [this] { openAbout(); });
}

bool CentralWindowPrivate::targetComplete() const { return targetIdField->hasAcceptableInput(); }

void CentralWindowPrivate::refreshHomePage()
{
    bool const noSession = client.sessionId.isEmpty();
    bool const nothingPending = client.pendingRequestId.isEmpty();
    bool const idle = noSession && nothingPending;
    bool const available = client.sessionAvailable();

    bool const restore = recoveryApplies(client);
    if (restoreButton->isVisibleTo(q) != restore)
        restoreButton->setVisible(restore);
    restoreButton->setEnabled(restore);

    targetIdField->setEnabled(idle);

    QByteArray const scope = client.profileScope();
    if (scope != loadedScope) {
        loadedScope = scope;
        loadRememberedPassword(targetIdField->text());
    }

    rememberBox->setEnabled(available && idle && client.pakeEnabled && targetComplete() && !loadedScope.isEmpty());
    remotePasswordField->setEnabled(available && idle && client.pakeEnabled);

    connectButton->setEnabled(available && idle && targetComplete() && targetIdField->text() != client.storedId() &&
                              !remotePasswordField->text().isEmpty() && client.desktopV1 && client.relayLive &&
                              (!client.desktopBlocked || client.viewerOnlySession));

    bool const canAccept = client.canAcceptSession();
    acceptButton->setEnabled(canAccept);
    acceptButton->setVisible(canAccept);
    revokeButton->setVisible(client.unattended);
    accessNote->setText(accessNoteText(client));

    // While sessions are available the detail keeps the last notice or session text, but not a
    // sentence that says they are not.
    if (!available)
        detailLabel->setText(client.phase == QLatin1String("needs-enrollment") ? kEnrollFirst : kSessionsUnavailable);
    else if (detailLabel->text() == kEnrollFirst || detailLabel->text() == kSessionsUnavailable)
        detailLabel->clear();

    endButton->setText(client.agreedRights != 0 ? QStringLiteral("Завершить сеанс")
                       : client.hosting         ? QStringLiteral("Отклонить запрос")
                                                : QStringLiteral("Отменить запрос"));
    endButton->setEnabled(available && !noSession);
}

void CentralWindowPrivate::loadRememberedPassword(QString const& target)
{
    QString password = client.rememberedPassword(target);
    bool const wasBlocked = rememberBox->blockSignals(true);
    rememberBox->setChecked(!password.isEmpty());
    rememberBox->blockSignals(wasBlocked);
    remotePasswordField->setText(password);
    wipeString(password);
    rememberNote->setVisible(false);
}

void CentralWindowPrivate::targetStatusReaction()
{
    if (!targetComplete())
        targetStatusLabel->setText(enterTargetText());
    else if (client.deviceStatusV1 && client.sessionAvailable())
        targetStatusLabel->setText(kStatusChecking);
    else
        targetStatusLabel->setText(statusUnconfirmedText());
    statusDebounceTimer->start(kStatusDebounceMs);
}

void CentralWindowPrivate::queryTargetStatus()
{
    QString const text = targetIdField->text();
    if (targetComplete() && text != client.storedId())
        client.queryDeviceStatus(text);
}

void CentralWindowPrivate::connectAction()
{
    if (!connectButton->isEnabled())
        return;
    bool const control = client.desktopV1 && client.relayLive && client.sessionAvailable() &&
                         client.inputAdvertised && client.sessionPermissions;
    QString password = remotePasswordField->isEnabled() ? remotePasswordField->text() : QString();
    client.requestSession(targetIdField->text().trimmed(), password, control ? 3 : 1, rememberBox->isChecked());
    wipeString(password);
    refreshHomePage();
}

void CentralWindowPrivate::endAction()
{
    client.dismissSession();
    refreshHomePage();
}

void CentralWindowPrivate::acceptAction()
{
    if (!client.canAcceptSession())
        return;
    bool const control = (client.offeredRights & CentralClient::controlRight) != 0 && client.desktopV1 &&
                         client.relayLive && client.sessionAvailable() && client.inputAdvertised &&
                         client.sessionPermissions && client.sessionInputV1;
    client.acceptSession(control ? 3 : 1);
    refreshHomePage();
}

void CentralWindowPrivate::revokeAction()
{
    if (!client.revokeUnattended()) {
        // The client switched itself to do-not-disturb; the availability choice shows that.
        showAvailability(client.dnd);
        QMessageBox::warning(q, QStringLiteral("Korvane"),
                             QStringLiteral("Не удалось удалить сохранённую политику. Входящие подключения "
                                            "остановлены; проверьте настройки."),
                             QMessageBox::Ok);
    }
    refreshHomePage();
}

void CentralWindowPrivate::rememberToggled(bool checked)
{
    rememberNote->setVisible(false);
    if (!checked && targetComplete() && !client.profileScope().isEmpty() &&
        !client.forgetPassword(targetIdField->text())) {
        rememberNote->setText(kForgetFailed);
        rememberNote->setVisible(true);
    }
}

void CentralWindowPrivate::copyIdAction()
{
    QString const id = client.storedId();
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!idOk(id) || clipboard == nullptr)
        return;
    clipboard->setText(id);
    copyIdButton->setText(clipboard->text() == id ? QStringLiteral("ID скопирован")
                                                  : QStringLiteral("Не удалось скопировать"));
    QTimer::singleShot(kCopyFeedbackMs, copyIdButton, [button = copyIdButton] { button->setText(kCopyId); });
}

void CentralWindowPrivate::availabilityChanged(int index)
{
    checkTrayAvailability(index == 1);
    // The choice is the client's do-not-disturb state: requests stop reaching a device in it.
    client.setDnd(index == 1);
}

void CentralWindowPrivate::showAvailability(bool dnd)
{
    // Without the box's own signal, which would hand the state to the client once more.
    QSignalBlocker const quiet(availabilityBox);
    availabilityBox->setCurrentIndex(dnd ? 1 : 0);
    checkTrayAvailability(dnd);
}

void CentralWindowPrivate::checkTrayAvailability(bool dnd)
{
    if (trayOnline == nullptr)
        return;
    trayOnline->setChecked(!dnd);
    trayDnd->setChecked(dnd);
}

} // namespace krv
