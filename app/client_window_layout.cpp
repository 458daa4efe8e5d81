/*
 * Creates the main window's widgets and arranges them in nested layouts: header, status row, two
 * cards side by side, a lower row with recent devices and the desktop picture, and a footer. Small
 * file-local helpers build cards, buttons, fields and labels; `buildLayout` first fills the
 * members of `Private` with them, then places them row by row. Widgets start without a parent and
 * pass to the window once their layout is attached to it. No signals are connected here, so this
 * code settles only the look, the first texts and the input limits.
 */
#include "app/client_window_private.h"

#include "app/client_style.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QRegularExpressionValidator>
#include <QSysInfo>
#include <QVBoxLayout>

namespace krv {
namespace {

using namespace localwindow;

// Text for the last footer label only; the connection itself uses the `url` given to the window's
// constructor.
QString const kFooterAddress = QStringLiteral("korvane.brennholt.example");

// The frame comes back without a parent, so the caller has to put it into a layout of the window.
// Every card has the same object name, so a lookup by that name cannot tell one from another.
QFrame* card()
{
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("card"));
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(20, 18, 20, 18);
    layout->setSpacing(8);
    return frame;
}

// The unchecked cast holds only for frames made by `card()`, which installs a QVBoxLayout. If that
// layout type changes, this cast must change with it.
QVBoxLayout* cardLayout(QFrame* frame) { return static_cast<QVBoxLayout*>(frame->layout()); }

// `name` is read as Latin-1, so object names must stay within that set; visible text comes as a
// QString because it is Cyrillic.
QPushButton* makeButton(QString const& text, char const* role, char const* name)
{
    auto* button = new QPushButton(text);
    button->setObjectName(QLatin1String(name));
    krvui::button(button, role);
    return button;
}

QLineEdit* makeField(char const* name, QString const& placeholder, int maxLength)
{
    auto* field = new QLineEdit;
    field->setObjectName(QLatin1String(name));
    field->setPlaceholderText(placeholder);
    // Qt cuts longer input without a message: with a limit of 9, pasting 12 digits keeps the first
    // 9.
    field->setMaxLength(maxLength);
    field->setMinimumHeight(42);
    return field;
}

QLabel* namedLabel(QString const& text, char const* role, char const* name)
{
    QLabel* label = krvui::label(text, role);
    label->setObjectName(QLatin1String(name));
    // QLabel's default AutoText would render a received string such as "<b>x</b>" as markup
    // instead of showing it literally.
    label->setTextFormat(Qt::PlainText);  // they show texts of the relay and of peers
    return label;
}

} // namespace

// Call it once, after the QWidget base of `q` exists and before other code uses the widget
// members. A second call would overwrite those pointers, and Qt would refuse another top layout on
// the same widget.
void Window::Private::buildLayout()
{
    q->setWindowTitle(QStringLiteral("Korvane"));
    q->resize(1100, 820);
    q->setMinimumSize(890, 760);
    auto* main = new QVBoxLayout(q);
    main->setContentsMargins(20, 18, 20, 14);
    main->setSpacing(14);

    messageLabel = namedLabel(QStringLiteral("Подключение к серверу…"), "muted", "messageLabel");
    messageLabel->setWordWrap(true);
    deviceIdLabel = namedLabel(QStringLiteral("—"), "deviceId", "deviceIdLabel");
    deviceIdLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    deviceIdLabel->setMinimumHeight(46);
    statusPill = namedLabel(QStringLiteral("Подключение…"), "warn", "statusPill");
    accessLabel = namedLabel(QStringLiteral("Доступ закрыт"), "muted", "accessLabel");
    accessLabel->setMinimumHeight(22);
    preview = new QLabel(kIdleText);
    preview->setObjectName(QStringLiteral("preview"));
    // This label is not built by `namedLabel`, so it has to set the plain format itself.
    preview->setTextFormat(Qt::PlainText);
    preview->setAlignment(Qt::AlignCenter);
    preview->setWordWrap(true);
    // An explicit minimum replaces the label's own minimum hint, which for a pixmap is the
    // picture's height; a tall picture therefore cannot force the window to grow.
    preview->setMinimumHeight(155);
    // Ignored does the same for the width: the label takes what the row gives it, whatever the
    // picture's size.
    preview->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
    sessionLabel = namedLabel(QStringLiteral("Ожидание подключения"), "muted", "sessionLabel");
    historyHint = namedLabel(QStringLiteral("После успешного подключения здесь появится устройство."), "muted",
                             "historyHint");
    historyHint->setWordWrap(true);

    targetId = makeField("targetId", QStringLiteral("000000000"), kDeviceIdLength);
    // The pattern must match the whole text, so a letter or space is refused. Zero to nine digits
    // all count as acceptable: "123" passes, so valid input here does not mean a complete ID. The
    // field owns the validator.
    targetId->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,9}")), targetId));
    peerPassword = makeField("peerPassword", QStringLiteral("Пароль принимающей стороны"), kMaxPasswordLength);
    peerPassword->setEchoMode(QLineEdit::Password);
    hostPassword = makeField("hostPassword", QStringLiteral("Свой пароль или случайный"), kMaxPasswordLength);
    // Besides masking the text, this mode stops QLineEdit from copying it to the clipboard.
    hostPassword->setEchoMode(QLineEdit::Password);

    armButton = makeButton(QStringLiteral("Открыть доступ"), "primary", "armButton");
    armButton->setMinimumHeight(44);
    connectButton = makeButton(QStringLiteral("Подключиться"), "primary", "connectButton");
    connectButton->setMinimumHeight(44);
    endButton = makeButton(QStringLiteral("Завершить сеанс"), "danger", "endButton");
    copyButton = makeButton(QStringLiteral("Копировать"), "secondary", "copyButton");
    copyButton->setToolTip(QStringLiteral("Скопировать ID устройства"));
    generateButton = makeButton(QStringLiteral("Создать"), "secondary", "generateButton");
    showHostButton = makeButton(QStringLiteral("Показать"), "secondary", "showHostButton");
    showPeerButton = makeButton(QStringLiteral("Показать"), "secondary", "showPeerButton");
    themeButton = makeButton(QString(), "header", "themeButton");
    historyList = new QListWidget;
    historyList->setObjectName(QStringLiteral("historyList"));

    // Header.
    auto* header = new QFrame;
    header->setObjectName(QStringLiteral("header"));
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(20, 14, 20, 14);
    headerRow->setSpacing(13);
    auto* logo = new QLabel;
    // Keeping the aspect ratio may leave one side shorter: a 512x256 image becomes 52x26. The
    // fixed label size below keeps the header's geometry the same even then, or if the image fails
    // to load.
    logo->setPixmap(QPixmap(QStringLiteral(":/app/Korvane.png"))
                        .scaled(52, 52, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    logo->setFixedSize(52, 52);
    headerRow->addWidget(logo);
    auto* brand = new QVBoxLayout;
    brand->setSpacing(2);
    brand->addWidget(krvui::label(QStringLiteral("Korvane"), "brand"));
    brand->addWidget(krvui::label(QStringLiteral("Удалённый рабочий стол  /  Preview"), "brandSub"));
    headerRow->addLayout(brand);
    headerRow->addStretch();
    headerRow->addWidget(themeButton);
    main->addWidget(header);

    // Status row.
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(12);
    statusRow->addWidget(statusPill);
    statusRow->addWidget(messageLabel, 1);
    main->addLayout(statusRow);

    // Upper row: the own device and the connection.
    auto* upper = new QHBoxLayout;
    upper->setSpacing(14);
    QFrame* own = card();
    own->setMinimumHeight(310);
    QVBoxLayout* ownLayout = cardLayout(own);
    ownLayout->addWidget(krvui::label(QStringLiteral("ВАШЕ УСТРОЙСТВО"), "eyebrow"));
    // The host name is read once, and the label is not kept in a member, so a later rename of the
    // computer does not show in this window. Upper case is for display only.
    ownLayout->addWidget(krvui::label(QSysInfo::machineHostName().toUpper(), "title"));
    ownLayout->addWidget(krvui::label(QStringLiteral("ID для подключения"), "field"));
    auto* idRow = new QHBoxLayout;
    idRow->setSpacing(12);
    idRow->addWidget(deviceIdLabel, 1);
    idRow->addWidget(copyButton);
    ownLayout->addLayout(idRow);
    ownLayout->addWidget(krvui::label(QStringLiteral("Пароль сеанса"), "field"));
    auto* hostRow = new QHBoxLayout;
    hostRow->setSpacing(7);
    hostRow->addWidget(hostPassword, 1);
    hostRow->addWidget(showHostButton);
    hostRow->addWidget(generateButton);
    ownLayout->addLayout(hostRow);
    ownLayout->addWidget(accessLabel);
    ownLayout->addWidget(armButton);
    // Both upper cards have stretch 1 and share the width: at 1100 pixels, less margins of 40 and
    // spacing of 14, each gets about 523.
    upper->addWidget(own, 1);

    QFrame* connection = card();
    connection->setMinimumHeight(310);
    QVBoxLayout* connectionLayout = cardLayout(connection);
    connectionLayout->addWidget(krvui::label(QStringLiteral("ПОДКЛЮЧЕНИЕ"), "eyebrow"));
    connectionLayout->addWidget(krvui::label(QStringLiteral("Другой компьютер"), "title"));
    connectionLayout->addWidget(krvui::label(QStringLiteral("ID компьютера"), "field"));
    connectionLayout->addWidget(targetId);
    connectionLayout->addWidget(krvui::label(QStringLiteral("Пароль сеанса"), "field"));
    auto* peerRow = new QHBoxLayout;
    peerRow->addWidget(peerPassword, 1);
    peerRow->addWidget(showPeerButton);
    connectionLayout->addLayout(peerRow);
    QLabel* note = krvui::mutedLabel(QStringLiteral("На другом компьютере потребуется подтверждение."));
    note->setWordWrap(true);
    note->setMinimumHeight(20);
    connectionLayout->addWidget(note);
    // Takes the spare height, so the connect button stays at the bottom edge of the card.
    connectionLayout->addStretch();
    connectionLayout->addWidget(connectButton);
    upper->addWidget(connection, 1);
    main->addLayout(upper);

    // Lower row: recent devices and the desktop.
    auto* lower = new QHBoxLayout;
    lower->setSpacing(14);
    QFrame* recent = card();
    recent->setMinimumWidth(205);
    recent->setMaximumWidth(260);
    QVBoxLayout* recentLayout = cardLayout(recent);
    recentLayout->addWidget(krvui::label(QStringLiteral("Недавние"), "title"));
    recentLayout->addWidget(krvui::mutedLabel(QStringLiteral("Нажмите, чтобы выбрать ID")));
    recentLayout->addWidget(historyHint);
    recentLayout->addWidget(historyList, 1);
    // Has stretch 0 against the list's 1, so it gets no room while the list is visible; if the
    // list is hidden, it keeps the labels at the top.
    recentLayout->addStretch();
    lower->addWidget(recent);
    QFrame* desktop = card();
    QVBoxLayout* desktopLayout = cardLayout(desktop);
    auto* desktopHead = new QHBoxLayout;
    auto* desktopTitles = new QVBoxLayout;
    desktopTitles->setSpacing(3);
    desktopTitles->addWidget(krvui::label(QStringLiteral("Рабочий стол"), "title"));
    desktopTitles->addWidget(sessionLabel);
    desktopHead->addLayout(desktopTitles, 1);
    desktopHead->addWidget(endButton);
    desktopLayout->addLayout(desktopHead);
    desktopLayout->addWidget(preview, 1);
    // The recent card stops at 260 pixels, so further width goes to the desktop picture.
    lower->addWidget(desktop, 1);
    // The only row with a stretch factor: extra window height goes here and the other rows keep
    // their natural height.
    main->addLayout(lower, 1);

    // Footer.
    auto* footer = new QHBoxLayout;
    footer->addWidget(krvui::mutedLabel(QStringLiteral("●  Только просмотр  ·  Доступ по подтверждению")));
    footer->addStretch();
    footer->addWidget(krvui::mutedLabel(QStringLiteral("Локальный режим  /  ") + kFooterAddress));
    main->addLayout(footer);
}

} // namespace krv
