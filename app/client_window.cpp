#include "app/client_window.h"
#include "app/client_window_private.h"

#include "app/client_style.h"
#include "core/identifiers.h"
#include "core/low_delay.h"
#include "core/private_files.h"
#include "core/secure_bytes.h"
#include "core/settings_commit.h"
#include "media/bgrx_jpeg.h"
#include "platform/data_protection.h"

#include <QBuffer>
#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QImageReader>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QScreen>

namespace krv {
namespace {

using namespace localwindow;

// Limits shared with the relay, and the pace and size of the shared pictures.
constexpr qint64 kMaxIncomingBytes = 0x80000;
constexpr qint64 kMaxPictureBytes = 0x80000;
constexpr qint64 kMaxUnsentBytes = 0x80000;
constexpr int kShareIntervalMs = 200;
constexpr int kReconnectIntervalMs = 3000;
constexpr int kCopyFeedbackMs = 1500;
constexpr int kShareWidth = 1280;
constexpr int kShareHeight = 720;
constexpr int kJpegQuality = 55;
constexpr int kMaxFrameWidth = 1920;
constexpr int kMaxFrameHeight = 1080;
constexpr qsizetype kMinPasswordLength = 8;
constexpr int kDrawnPasswordLength = 12;
constexpr int kTokenBytes = 32;
constexpr int kMaxHistory = 20;

char const kPasswordAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr quint64 kPasswordAlphabetSize = sizeof(kPasswordAlphabet) - 1;

QString const kTokenKey = QStringLiteral("deviceTokenDpapi");
QString const kLegacyTokenKey = QStringLiteral("deviceToken");
QString const kThemeKey = QStringLiteral("darkTheme");
QString const kHistoryKey = QStringLiteral("history");
QString const kTokenDescription = QStringLiteral("Korvane device");

// Replaces kReconnectIntervalMs when not 0 (tests).
int reconnectIntervalOverride = 0;

int reconnectInterval() { return reconnectIntervalOverride != 0 ? reconnectIntervalOverride : kReconnectIntervalMs; }

QString const kKeyFailureText = QStringLiteral("Не удалось открыть локальный ключ устройства.");
QString const kLockedOutText =
    QStringLiteral("Слишком много неверных паролей: запросы на подключение не принимаются до конца минуты.");

QString const kOnline = QStringLiteral("●  В сети");
QString const kOffline = QStringLiteral("●  Не в сети");

ExactPattern const& deviceIdPattern()
{
    static ExactPattern const pattern(QStringLiteral("^[0-9]{9}$"));
    return pattern;
}

ExactPattern const& tokenPattern()
{
    static ExactPattern const pattern(QStringLiteral("^[0-9a-f]{64}$"));
    return pattern;
}

QString drawPassword()
{
    QString password;
    for (int i = 0; i < kDrawnPasswordLength; ++i) {
        quint64 const index = (quint64(QRandomGenerator::system()->generate()) * kPasswordAlphabetSize) >> 32;
        password.append(QLatin1Char(kPasswordAlphabet[index]));
    }
    return password;
}

QString makeToken()
{
    QByteArray bytes(kTokenBytes, Qt::Uninitialized);
    for (char& byte : bytes)
        byte = char(QRandomGenerator::system()->generate() >> 24);
    QString token = QString::fromLatin1(bytes.toHex());
    wipeBytes(bytes);
    return token;
}

QString stringValue(QJsonObject const& object, char const* key)
{
    QJsonValue const value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

QJsonObject typed(char const* type) { return {{QStringLiteral("type"), QString::fromLatin1(type)}}; }

} // namespace

void Window::Private::connectSignals()
{
    QObject::connect(themeButton, &QPushButton::clicked, q, [this] {
        darkStyle = !darkStyle;
        applyStyle();
    });
    QObject::connect(copyButton, &QPushButton::clicked, q, [this] {
        if (ownId.isEmpty())
            return;
        QGuiApplication::clipboard()->setText(ownId);
        copyButton->setText(QStringLiteral("Скопировано"));
        QPushButton* button = copyButton;
        QTimer::singleShot(kCopyFeedbackMs, button, [button] { button->setText(QStringLiteral("Копировать")); });
    });
    QObject::connect(generateButton, &QPushButton::clicked, q, [this] {
        if (!armed)
            hostPassword->setText(drawPassword());
    });
    auto toggleEcho = [](QLineEdit* field, QPushButton* button) {
        bool const show = field->echoMode() == QLineEdit::Password;
        field->setEchoMode(show ? QLineEdit::Normal : QLineEdit::Password);
        button->setText(show ? QStringLiteral("Скрыть") : QStringLiteral("Показать"));
    };
    QObject::connect(showHostButton, &QPushButton::clicked, q, [this, toggleEcho] { toggleEcho(hostPassword, showHostButton); });
    QObject::connect(showPeerButton, &QPushButton::clicked, q, [this, toggleEcho] { toggleEcho(peerPassword, showPeerButton); });
    QObject::connect(hostPassword, &QLineEdit::textChanged, q,
            [this](QString const& text) { showHostButton->setEnabled(!text.isEmpty()); });
    QObject::connect(peerPassword, &QLineEdit::textChanged, q,
            [this](QString const& text) { showPeerButton->setEnabled(!text.isEmpty()); });
    QObject::connect(armButton, &QPushButton::clicked, q, [this] {
        if (!idle() || ownId.isEmpty())
            return;
        if (armed) {
            setArmed(false);
            messageLabel->setText(QStringLiteral("Доступ закрыт."));
            return;
        }
        QString password = hostPassword->text();
        if (!password.isEmpty() && (password.size() < kMinPasswordLength || password.size() > kMaxPasswordLength)) {
            messageLabel->setText(QStringLiteral("Пароль должен содержать от 8 до 64 символов."));
            hostPassword->setFocus();
        } else {
            setArmed(true, password);
        }
        wipeString(password);
    });
    QObject::connect(connectButton, &QPushButton::clicked, q, [this] { requestView(); });
    QObject::connect(peerPassword, &QLineEdit::returnPressed, connectButton, &QPushButton::click);
    QObject::connect(endButton, &QPushButton::clicked, q, [this] {
        send(typed("end"));
        reset();
        messageLabel->setText(QStringLiteral("Сеанс завершён локально."));
    });
    QObject::connect(historyList, &QListWidget::itemClicked, q, [this](QListWidgetItem* item) {
        targetId->setText(item->data(Qt::UserRole).toString());
        peerPassword->setFocus();
    });

    QObject::connect(&socket, &QWebSocket::connected, q, [this] {
        setLowDelay(socket);
        reconnectTimer.stop();
        QString token = loadDeviceToken();
        keyFailed = token.isEmpty();
        if (keyFailed) {
            messageLabel->setText(kKeyFailureText);
            closeSocket();
            return;
        }
        send({{QStringLiteral("type"), QStringLiteral("register")}, {QStringLiteral("token"), token}});
        wipeString(token);
    });
    QObject::connect(&socket, &QWebSocket::disconnected, q, [this] {
        ownId.clear();
        deviceIdLabel->setText(QStringLiteral("—"));
        reset();
        setStatus(kOffline, "warn");
        // A broken key is not an offline relay: its text stays until the key works.
        if (!keyFailed)
            messageLabel->setText(QStringLiteral("Сервер недоступен. Повторная попытка через несколько секунд."));
        if (!closing)
            reconnectTimer.start();
    });
    QObject::connect(&socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), q, [this] {
        if (!ownId.isEmpty() || closing)
            return;
        setStatus(kOffline, "warn");
        if (!keyFailed)
            messageLabel->setText(QStringLiteral("Локальный сервер недоступен. Повторяем подключение."));
        if (!reconnectTimer.isActive())
            reconnectTimer.start();
    });
    QObject::connect(&reconnectTimer, &QTimer::timeout, q, [this] {
        if (!closing && socket.state() == QAbstractSocket::UnconnectedState)
            socket.open(url);
    });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, q, [this](QString const& text) { handle(text); });
    QObject::connect(&socket, &QWebSocket::binaryMessageReceived, q, [this](QByteArray const& frame) { showFrame(frame); });
    QObject::connect(&shareTimer, &QTimer::timeout, q, [this] { shareFrame(); });
}

void Window::Private::send(QJsonObject const& message)
{
    if (socket.state() != QAbstractSocket::ConnectedState)
        return;
    // Messages carry the device token and session codes: the copies made here are wiped.
    QByteArray json = QJsonDocument(message).toJson(QJsonDocument::Compact);
    QString text = QString::fromUtf8(json);
    wipeBytes(json);
    socket.sendTextMessage(text);
    wipeString(text);
}

void Window::Private::handle(QString const& text)
{
    QJsonObject const message = QJsonDocument::fromJson(text.toUtf8()).object();
    QString const type = stringValue(message, "type");
    if (type == QLatin1String("duplicate")) {
        setStatus(QStringLiteral("●  Конфликт ID"), "danger");
        messageLabel->setText(QStringLiteral("Устройство с этим ID уже подключено."));
    } else if (type == QLatin1String("registered")) {
        QString const id = stringValue(message, "id");
        if (!deviceIdPattern().matches(id)) {
            closeSocket();
            return;
        }
        ownId = id;
        deviceIdLabel->setText(id);
        setStatus(kOnline, "ok");
        messageLabel->setText(QStringLiteral("Локальный сервер подключён. Можно открыть доступ или подключиться."));
        syncControls();
    } else if (type == QLatin1String("invite")) {
        takeInvite(message);
    } else if (type == QLatin1String("pending") && requestPending) {
        setStatus(QStringLiteral("●  Ожидание"), "warn");
        messageLabel->setText(QStringLiteral("Ожидаем подтверждения владельца экрана…"));
        syncControls();
    } else if (type == QLatin1String("sharing") && requestAccepted) {
        sharingActive = true;
        viewingActive = requestPending = requestAccepted = false;
        setStatus(QStringLiteral("●  Экран транслируется"), "danger");
        messageLabel->setText(QStringLiteral("Ваш экран сейчас виден другому устройству."));
        preview->setText(QStringLiteral(
            "Ваш экран транслируется\n\nНажмите «Завершить сеанс», чтобы прекратить доступ."));
        sessionLabel->setText(QStringLiteral("Исходящая демонстрация"));
        syncControls();
        shareTimer.start(kShareIntervalMs);
    } else if (type == QLatin1String("accepted") && requestPending && !armed) {
        QString const peer = stringValue(message, "id");
        if (!deviceIdPattern().matches(peer)) {
            closeSocket();
            return;
        }
        viewingActive = true;
        requestPending = false;
        setStatus(QStringLiteral("●  Сеанс активен"), "ok");
        messageLabel->setText(QStringLiteral("Просмотр удалённого экрана. Управление недоступно."));
        sessionLabel->setText(QStringLiteral("Подключено к ") + peer);
        preview->setText(QStringLiteral("Ожидание первого кадра…"));
        remember(peer);
        syncControls();
    } else if (type == QLatin1String("ended") && !idle()) {
        // An idle window has nothing to end: the relay answers every "reject" and "end" with
        // "ended", and that echo must not close access that is still open.
        reset();
        messageLabel->setText(QStringLiteral("Сеанс завершён."));
    } else if (type == QLatin1String("unavailable")) {
        reset();
        messageLabel->setText(QStringLiteral("Устройство недоступно или запрос отклонён."));
    }
}

void Window::Private::takeInvite(QJsonObject const& message)
{
    QString code = stringValue(message, "code");
    QString const id = stringValue(message, "id");
    bool const open = armed && idle() && !accessPassword.isEmpty() && deviceIdPattern().matches(id);
    bool taken = false;
    if (open && wrongCodes.locked()) {
        messageLabel->setText(kLockedOutText);
    } else if (open) {
        taken = equalInConstantTime(code, accessPassword);
        if (!taken && wrongCodes.countWrong())
            messageLabel->setText(kLockedOutText);
    }
    wipeString(code);
    if (!taken) {
        send(typed("reject"));
        return;
    }
    requestPending = true;
    syncControls();
    setStatus(QStringLiteral("●  Запрос доступа"), "warn");
    messageLabel->setText(QStringLiteral("Входящий запрос от ") + id);

    auto* box = new QMessageBox(q);
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(QStringLiteral("Входящее подключение"));
    box->setText(QStringLiteral("Устройство ") + id + QStringLiteral(" запрашивает просмотр вашего экрана."));
    box->setInformativeText(QStringLiteral("Будет виден весь основной экран. Управление мышью и клавиатурой "
                                           "недоступно. Вы можете завершить сеанс в любой момент."));
    box->setTextFormat(Qt::PlainText);
    box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box->button(QMessageBox::Yes)->setText(QStringLiteral("Разрешить просмотр"));
    box->button(QMessageBox::No)->setText(QStringLiteral("Отклонить"));
    box->setDefaultButton(QMessageBox::No);
    box->setEscapeButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    quint64 const generation = ++requestGeneration;
    QObject::connect(box, &QMessageBox::finished, q, [this, generation](int result) { answerRequest(generation, result); });
    requestBox = box;
    box->open();
}

void Window::Private::answerRequest(quint64 generation, int result)
{
    if (!requestPending || generation != requestGeneration)
        return;
    requestPending = false;
    if (result == QMessageBox::Yes && armed) {
        requestAccepted = true;
        setArmed(false);
        send(typed("accept"));
        messageLabel->setText(QStringLiteral("Устанавливается сеанс…"));
        syncControls();
        return;
    }
    send(typed("reject"));
    reset();
    messageLabel->setText(QStringLiteral("Запрос отклонён."));
}

void Window::Private::requestView()
{
    QString const target = targetId->text();
    QString code = peerPassword->text();
    if (target.size() != kDeviceIdLength || code.size() < kMinPasswordLength || code.size() > kMaxPasswordLength ||
        target == ownId) {
        wipeString(code);
        messageLabel->setText(QStringLiteral("Укажите ID другого компьютера и пароль из 8–64 символов."));
        return;
    }
    setArmed(false);
    requestPending = true;
    syncControls();
    setStatus(QStringLiteral("●  Ожидание"), "warn");
    messageLabel->setText(QStringLiteral("Отправляем запрос на подключение…"));
    send({{QStringLiteral("type"), QStringLiteral("invite")}, {QStringLiteral("id"), target},
          {QStringLiteral("code"), code}});
    peerPassword->clear();
    wipeString(code);
    peerPassword->setEchoMode(QLineEdit::Password);
    showPeerButton->setText(QStringLiteral("Показать"));
}

void Window::Private::setArmed(bool on, QString const& password)
{
    armed = on;
    if (!on)
        hostPassword->clear();  // drops the field's share of the password before it is wiped
    wipeString(accessPassword);
    if (on) {
        accessPassword = password.isEmpty() ? drawPassword() : password;
        hostPassword->setText(accessPassword);
        accessLabel->setText(QStringLiteral("Доступ открыт · требуется подтверждение"));
        krvui::role(accessLabel, "ok");
        armButton->setText(QStringLiteral("Закрыть доступ"));
        krvui::button(armButton, "danger");
        messageLabel->setText(QStringLiteral("Ожидание запроса. Экран пока не передаётся."));
    } else {
        hostPassword->setEchoMode(QLineEdit::Password);
        showHostButton->setText(QStringLiteral("Показать"));
        accessLabel->setText(QStringLiteral("Доступ закрыт"));
        krvui::role(accessLabel, "muted");
        armButton->setText(QStringLiteral("Открыть доступ"));
        krvui::button(armButton, "primary");
    }
    syncControls();
}

void Window::Private::reset()
{
    shareTimer.stop();
    sharingActive = viewingActive = requestPending = requestAccepted = false;
    ++requestGeneration;
    if (requestBox)
        requestBox->close();
    setArmed(false);
    lastFrame = QPixmap();
    preview->clear();
    preview->setText(kIdleText);
    sessionLabel->setText(QStringLiteral("Ожидание подключения"));
    syncControls();
    if (!ownId.isEmpty())
        setStatus(kOnline, "ok");
}

void Window::Private::remember(QString const& id)
{
    QStringList history = settings->value(kHistoryKey).toStringList();
    history.removeAll(id);
    history.prepend(id);
    while (history.size() > kMaxHistory)
        history.removeLast();
    settings->setValue(kHistoryKey, history);
    updateHistory();
}

void Window::Private::updateHistory()
{
    historyList->clear();
    QStringList const history = settings->value(kHistoryKey).toStringList();
    for (QString const& id : history) {
        if (!deviceIdPattern().matches(id))
            continue;
        auto* item = new QListWidgetItem(QStringLiteral("ПК   ") + id, historyList);
        item->setData(Qt::UserRole, id);
    }
    bool const empty = historyList->count() == 0;
    historyHint->setVisible(empty);
    historyList->setVisible(!empty);
}

void Window::Private::syncControls()
{
    bool const isIdle = idle();
    copyButton->setEnabled(connected());
    armButton->setEnabled(connected() && isIdle);
    connectButton->setEnabled(connected() && isIdle);
    endButton->setEnabled(!isIdle);
    hostPassword->setEnabled(isIdle && !armed);
    generateButton->setEnabled(isIdle && !armed);
    showHostButton->setEnabled(!hostPassword->text().isEmpty());
    showPeerButton->setEnabled(!peerPassword->text().isEmpty());
    targetId->setEnabled(isIdle);
    peerPassword->setEnabled(isIdle);
    historyList->setEnabled(isIdle);
}

void Window::Private::setStatus(QString const& text, char const* role)
{
    statusPill->setText(text);
    krvui::role(statusPill, role);
}

void Window::Private::applyStyle()
{
    q->setStyleSheet(krvui::sheet(darkStyle));
    themeButton->setText(darkStyle ? QStringLiteral("Светлая тема") : QStringLiteral("Тёмная тема"));
    settings->setValue(kThemeKey, darkStyle);
}

QString Window::Private::loadDeviceToken()
{
    DataProtection& protection = DataProtection::instance();
    if (settings->contains(kTokenKey)) {
        QByteArray const sealed = QByteArray::fromBase64(settings->value(kTokenKey).toString().toLatin1());
        if (sealed.isEmpty())
            return {};
        ProtectedBuffer opened;
        if (protection.unprotect(sealed, {}, DataProtection::kUiForbidden, opened) != status::kOk)
            return {};
        QByteArray plain(reinterpret_cast<char const*>(opened.data), qsizetype(opened.size));
        zeroize(opened.data, opened.size);
        protection.release(opened);
        QString token = QString::fromLatin1(plain);
        wipeBytes(plain);
        if (tokenPattern().matches(token))
            return token;
        wipeString(token);
        return {};
    }

    // First start, or a plain token of an older version to move under protection.
    QString token = settings->value(kLegacyTokenKey).toString();
    if (!tokenPattern().matches(token)) {
        wipeString(token);
        token = makeToken();
    }
    QByteArray plain = token.toLatin1();
    ProtectedBuffer sealed;
    if (protection.protect(plain, kTokenDescription, {}, DataProtection::kUiForbidden, sealed) != status::kOk) {
        wipeBytes(plain);
        wipeString(token);
        return {};
    }
    QByteArray const blob(reinterpret_cast<char const*>(sealed.data), qsizetype(sealed.size));
    protection.release(sealed);
    wipeBytes(plain);
    // The token is used only once its sealed form is on disk: a failed write takes it back out
    // of the settings, so that no later attempt registers with a token the next start lacks.
    if (!commitSettings(settings, {{kTokenKey, QString::fromLatin1(blob.toBase64())}, {kLegacyTokenKey, QVariant()}})) {
        wipeString(token);
        return {};
    }
    return token;
}

void Window::Private::shareFrame()
{
    if (!sharingActive || socket.bytesToWrite() > kMaxUnsentBytes)
        return;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return;
    QRect const area = screen->geometry();
    QImage const grabbed = screen->grabWindow(0, 0, 0, area.width(), area.height()).toImage();
    if (grabbed.isNull())
        return;
    QImage const scaled = grabbed.scaled(kShareWidth, kShareHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QByteArray const jpeg = bgrxJpeg(scaled, kJpegQuality);
    if (!jpeg.isEmpty() && jpeg.size() <= kMaxPictureBytes)
        socket.sendBinaryMessage(jpeg);
}

void Window::Private::showFrame(QByteArray const& frame)
{
    if (!viewingActive || frame.size() > kMaxPictureBytes)
        return;
    QBuffer buffer;
    buffer.setData(frame);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "JPEG");
    QSize const size = reader.size();
    if (size.width() < 0 || size.height() < 0 || size.width() > kMaxFrameWidth || size.height() > kMaxFrameHeight)
        return;
    QImage const picture = reader.read();
    if (picture.isNull())
        return;
    lastFrame = QPixmap::fromImage(picture);
    showLastFrame();
}

void Window::Private::showLastFrame()
{
    if (viewingActive && !lastFrame.isNull())
        preview->setPixmap(
            lastFrame.scaled(preview->contentsRect().size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

Window::Window(QUrl url) : d(std::make_unique<Private>(this, std::move(url)))
{
    makeSettingsPrivate(*d->settings);
    krvui::loadResources();
    d->buildLayout();
    d->updateHistory();
    d->darkStyle = d->settings->value(kThemeKey, false).toBool();
    d->applyStyle();
    d->syncControls();
    d->connectSignals();
    d->socket.setMaxAllowedIncomingFrameSize(kMaxIncomingBytes);
    d->socket.setMaxAllowedIncomingMessageSize(kMaxIncomingBytes);
    d->reconnectTimer.setInterval(reconnectInterval());
    d->reconnectTimer.start();
    d->socket.open(d->url);
}

int Window::setReconnectIntervalForTesting(int ms)
{
    int const replaced = reconnectInterval();
    reconnectIntervalOverride = ms;
    return replaced;
}

Window::~Window()
{
    d->closing = true;
    d->shareTimer.stop();
    d->reconnectTimer.stop();
    QObject::disconnect(&d->socket, nullptr, this, nullptr);
    d->socket.abort();
    // The field shares the open password's buffer: it lets go first, so that the wipe reaches it.
    d->hostPassword->clear();
    wipeString(d->accessPassword);
}

void Window::closeEvent(QCloseEvent* event)
{
    d->closing = true;
    d->shareTimer.stop();
    d->reconnectTimer.stop();
    if (d->socket.state() == QAbstractSocket::ConnectedState)
        d->send(typed("end"));
    d->closeSocket();
    event->accept();
}

void Window::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    QTimer::singleShot(0, this, [this] { d->showLastFrame(); });
}

} // namespace krv
