// Shared pieces of the central client's implementation files: the user-visible texts, message
// framing helpers, the relay URL rule and the settings keys.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

namespace krv {

// Compact JSON of an object, as every control message is sent.
QByteArray compactJson(QJsonObject const& object);
// A fresh request id: a random UUID in text form without braces.
QString newRequestId();
// The relay endpoint on the same host and port as the control endpoint.
QUrl relayUrlFor(QUrl const& control);

// Settings keys of the identity profile, a staged recovery and do-not-disturb.
inline constexpr char kIdentitySetting[] = "centralIdentityV1";
inline constexpr char kRecoverySetting[] = "centralRecoveryV1";
inline constexpr char kDndSetting[] = "doNotDisturb";

namespace texts {

// Connection states.
inline QString const kTitleConnecting = QStringLiteral("Подключение");
inline QString const kConnectingText = QStringLiteral("Центральный сервер");
inline QString const kTitleOffline = QStringLiteral("Не в сети");
inline QString const kTitleOnline = QStringLiteral("В сети");
inline QString const kTitleActionNeeded = QStringLiteral("Требуется действие");
inline QString const kTitleRegistration = QStringLiteral("Регистрация");
inline QString const kTitleEnrollmentNeeded = QStringLiteral("Требуется регистрация");
inline QString const kTitleDeviceRegistration = QStringLiteral("Регистрация устройства");
inline QString const kStoppedText = QStringLiteral("Подключение остановлено.");
inline QString const kOperationSwitchText = QStringLiteral("Обработка заявки или подтверждение ключа.");
inline QString const kHardwareText = QStringLiteral("Определение аппаратной конфигурации.");
inline QString const kReadyText = QStringLiteral("Готов к подключению.");
inline QString const kNoSessionsText = QStringLiteral("Сеансы пока недоступны.");
inline QString const kHeartbeatText = QStringLiteral("Соединение с сервером активно.");
inline QString const kHeartbeatNoSessionsText = QStringLiteral("Идентичность подтверждена. Сеансы пока недоступны.");

// Connection core failures.
inline QString const kIdentityUnusable = QStringLiteral("Сохранённая идентичность недоступна. Требуется восстановление.");
inline QString const kNoConnection = QStringLiteral("Нет соединения.");
inline QString const kReplyTimeout = QStringLiteral("Истекло время ожидания ответа.");
inline QString const kSessionReplyTimeout = QStringLiteral("Не получен ответ на запрос сеанса.");
inline QString const kServerUnavailable = QStringLiteral("Сервер недоступен.");
inline QString const kCertificateRejected = QStringLiteral("Сертификат сервера не прошёл проверку.");
inline QString const kBinaryMessage = QStringLiteral("Недопустимое сообщение сервера.");
inline QString const kConnectionLost = QStringLiteral("Связь с сервером потеряна.");
inline QString const kCentralUrlUnusable =
    QStringLiteral("Адрес центрального сервера (KORVANE_CENTRAL_URL) недопустим: нужен wss://…/korvane/v1/control.");
inline QString const kCaFileUnusable =
    QStringLiteral("Файл сертификатов (KORVANE_CA_FILE) не читается или не содержит сертификатов PEM.");

// Control state machine failures.
inline QString const kBadReply = QStringLiteral("Некорректный ответ.");
inline QString const kBadVersion = QStringLiteral("Версия протокола не поддерживается.");
inline QString const kBadSessionMessage = QStringLiteral("Некорректное сообщение о запросе сеанса.");
inline QString const kReplyMismatch = QStringLiteral("Ответ не соответствует запросу.");
inline QString const kBadProtocolState = QStringLiteral("Недопустимое состояние протокола.");
inline QString const kRecoveryCodeRejected = QStringLiteral("Код восстановления недействителен. Получите новый код.");
inline QString const kServerBusy = QStringLiteral("Сервер временно занят. Повтор подключения.");
inline QString const kAuthUnavailable =
    QStringLiteral("Регистрация или авторизация недоступна. Сохранённая идентичность не изменена.");
inline QString const kServerModeMismatch = QStringLiteral("Сервер не соответствует режиму клиента.");
inline QString const kEnrollmentDisabled = QStringLiteral("Сервер доступен, регистрация пока отключена.");
inline QString const kLegacyUnsupported = QStringLiteral("Старый сценарий регистрации больше не поддерживается.");
inline QString const kDeviceIdentityUnsupported =
    QStringLiteral("Сервер не поддерживает сохранённую идентичность устройства.");
inline QString const kBadChallenge = QStringLiteral("Некорректный challenge.");
inline QString const kChallengeNotSigned = QStringLiteral("Ключ не подтвердил challenge.");
inline QString const kBadDeviceChallenge = QStringLiteral("Некорректный запрос подтверждения устройства.");
inline QString const kDeviceNotSigned = QStringLiteral("Ключ не подтвердил регистрацию.");
inline QString const kHardwareMatch = QStringLiteral(
    "Обнаружено возможное совпадение оборудования. Нужна безопасная привязка ключа; новый ID не выдан.");
inline QString const kRegistrationUnconfirmed = QStringLiteral("Регистрация не подтверждена.");
inline QString const kProfileNotSaved = QStringLiteral("Не удалось сохранить профиль.");
inline QString const kFirstEnrollment = QStringLiteral("Первоначальная регистрация владельцем.");
inline QString const kContinueRequest = QStringLiteral("Продолжите существующую заявку владельца.\nЗаявка: ");
inline QString const kFingerprintLine = QStringLiteral("\nОтпечаток: ");
inline QString const kEnterInvite = QStringLiteral("Введите одноразовое приглашение.");
inline QString const kTitleKeyNotCreated = QStringLiteral("Ключ не создан");
inline QString const kProtectionUnavailable =
    QStringLiteral("Выбранный уровень защиты недоступен. Выберите другой явно.");
inline QString const kKeyReferenceNotSaved =
    QStringLiteral("Не удалось сохранить ссылку на ключ; требуется восстановление.");
inline QString const kRequestUnconfirmed = QStringLiteral("Заявка не подтверждена.");
inline QString const kIdNotSaved = QStringLiteral("Не удалось сохранить ID.");
inline QString const kRequestNotSaved = QStringLiteral("Не удалось сохранить заявку.");
inline QString const kTitleRequestPrepared = QStringLiteral("Заявка подготовлена");
inline QString const kRequestPreparedText =
    QStringLiteral("Подтвердите её у администратора, затем продолжите регистрацию.\nЗаявка: ");
inline QString const kIdUnconfirmed = QStringLiteral("ID не подтверждён.");

// Device-first enrollment.
inline QString const kDeviceKeyNotCreated = QStringLiteral("Не удалось создать ключ устройства.");
inline QString const kDeviceKeyNotSaved = QStringLiteral("Не удалось сохранить ключ устройства.");
inline QString const kHardwareProfileTooLarge = QStringLiteral("Слишком большой аппаратный профиль.");

// Presence and availability.
inline QString const kDesktopUnavailableNotice =
    QStringLiteral("Рабочий стол недоступен. Входящие запросы отклоняются.");
inline QString const kDndNotice = QStringLiteral("Не беспокоить: входящие запросы отклоняются.");
inline QString const kReadyNotice = QStringLiteral("Готов к входящим запросам.");
inline QString const kDndStopsSession = QStringLiteral("Входящий сеанс остановлен: не беспокоить.");
inline QString const kBlockedEndsSession = QStringLiteral("Рабочий стол недоступен. Сеанс завершён.");
inline QString const kBlockedNotice =
    QStringLiteral("Рабочий стол заблокирован или недоступен. Входящие запросы отклоняются.");
inline QString const kUnblockedNotice = QStringLiteral("Обычный рабочий стол доступен.");
inline QString const kViewerOnlyNotice = QStringLiteral("RDP: исходящие подключения доступны, входящие отключены.");
inline QString const kUserDesktopEndsSession =
    QStringLiteral("Пользовательский рабочий стол недоступен. Сеанс завершён.");
inline QString const kDesktopModeNotice = QStringLiteral("Режим рабочего стола изменён.");
inline QString const kSessionsUnavailableNotice = QStringLiteral("Запросы сеансов недоступны.");

// Access settings.
inline QString const kAccessRevoked = QStringLiteral("Постоянный доступ отозван.");
inline QString const kUnattendedOffNotice = QStringLiteral("Постоянный доступ отключён. Пароль сохранён.");

} // namespace texts
} // namespace krv
