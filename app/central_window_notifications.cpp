// How the central window shows what the client reports: connection states, notices, device
// status answers, a failed save of a remembered password and a new recovery code.
#include "app/central_window_private.h"

#include "app/enrollment_dialogs.h"
#include "core/secure_bytes.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSystemTrayIcon>

namespace krv {

using namespace centralwindow;

namespace {

QString statusText(QString const& status)
{
    if (status == QLatin1String("offline"))
        return QStringLiteral("Не в сети");
    if (status == QLatin1String("online"))
        return QStringLiteral("В сети — управление недоступно или не подтверждено");
    if (status == QLatin1String("waiting_login"))
        return QStringLiteral("Ожидает входа в Windows");
    if (status == QLatin1String("ready"))
        return QStringLiteral("Готов к управлению — требуется авторизация");
    return QStringLiteral("Статус не подтверждён — можно попробовать подключиться");
}

} // namespace

void CentralWindowPrivate::assignNotifications()
{
    client.onNotice = [this](QString text) { onNotice(text); };
    client.onState = [this](QString title, QString text, bool online) { onState(title, text, online); };
    client.onRecoveryCode = [this](QString code) { onRecoveryCode(std::move(code)); };
}

void CentralWindowPrivate::onState(QString const& title, QString const& text, bool online)
{
    titleLabel->setText(title);
    stateLabel->setText(text);
    QString const id = client.storedId();
    ownIdLabel->setText(id.isEmpty() ? QStringLiteral("—") : id);
    copyIdButton->setEnabled(idOk(id));
    if (!online || !client.deviceStatusV1 || !client.sessionAvailable())
        targetStatusLabel->setText(targetComplete() ? statusUnconfirmedText() : enterTargetText());
    bool const enrollment = client.phase == QLatin1String("needs-enrollment");
    enrollButton->setVisible(enrollment);
    enrollButton->setEnabled(enrollment);
    if (trayIcon != nullptr) {
        QString const tail = !online               ? title
                             : client.desktopBlocked ? QStringLiteral("Рабочий стол недоступен")
                             : client.dnd            ? QStringLiteral("Не беспокоить")
                                                     : QStringLiteral("Online");
        trayIcon->setToolTip(QStringLiteral("Korvane — ") + tail);
    }
    refreshHomePage();
}

void CentralWindowPrivate::onNotice(QString const& text)
{
    detailLabel->setText(text);
    refreshHomePage();
    releaseHostInput(*this);
    if (client.canAcceptSession() && !q->isVisible() && trayIcon != nullptr)
        trayIcon->showMessage(QStringLiteral("Korvane"), QStringLiteral("Входящий запрос от ") + client.peerId,
                              QSystemTrayIcon::Information, kBalloonMs);
}

void CentralWindowPrivate::onDeviceStatus(QString const& target, QString const& status)
{
    if (!target.isEmpty() && target != targetIdField->text())
        return;
    targetStatusLabel->setText(targetComplete() ? statusText(status) : enterTargetText());
}

void CentralWindowPrivate::onPasswordSaved(QString const& peer, bool saved)
{
    if (saved || peer != targetIdField->text())
        return;
    rememberNote->setText(QStringLiteral("Пароль подтверждён, но не удалось сохранить его в защищённом хранилище."));
    rememberNote->setVisible(true);
}

void CentralWindowPrivate::onRecoveryCode(QString code)
{
    // Shown once; the dialog wipes its copy when it closes, this one goes now.
    showRecoveryCode(q, code);
    zeroCharacters(code);
}

} // namespace krv
