#include "app/viewer_window.h"

#include "app/client_style.h"
#include "input/special_keys.h"
#include "input/viewer_input.h"

#include <QBoxLayout>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QInputMethod>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <algorithm>

namespace krv {

namespace {

constexpr int kTextBarMaxLength = 64;
constexpr int kTextBarControlHeight = 44;

void hideInputMethod() { QGuiApplication::inputMethod()->hide(); }

} // namespace

QRect fitWindowGeometry(QRect const& available, QMargins const& frame, QRect const& wanted)
{
    QSize const size = wanted.size().boundedTo(available.size().shrunkBy(frame)).expandedTo(QSize(1, 1));
    QRect const framed(wanted.topLeft() - QPoint(frame.left(), frame.top()), size.grownBy(frame));
    auto inside = [](int start, int length, int areaStart, int areaLength) {
        return std::max(areaStart, std::min(start, areaStart + areaLength - length));
    };
    QPoint const corner(inside(framed.left(), framed.width(), available.left(), available.width()),
                        inside(framed.top(), framed.height(), available.top(), available.height()));
    return {corner + QPoint(frame.left(), frame.top()), size};
}

DesktopViewerWindow::DesktopViewerWindow(QWidget* parent) : QWidget(parent) {}

DesktopViewerWindow::~DesktopViewerWindow() { onClose = nullptr; }

void DesktopViewerWindow::closeEvent(QCloseEvent* event)
{
    event->ignore();
    if (onClose)
        onClose();
    hide();
}

RemoteTextBar::RemoteTextBar(ViewerInput* input, QWidget* parent)
    : QWidget(parent), line_(new QLineEdit), sendButton_(new QPushButton(QStringLiteral("Ввести"))),
      closeButton_(new QPushButton(QStringLiteral("×"))), input_(input)
{
    setObjectName(QStringLiteral("remoteTextBar"));
    setAutoFillBackground(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->setSpacing(8);
    line_->setObjectName(QStringLiteral("remoteTextInput"));
    line_->setPlaceholderText(QStringLiteral("Текст на удалённом ПК"));
    line_->setMaxLength(kTextBarMaxLength);
    line_->setMinimumWidth(0);
    line_->setMinimumHeight(kTextBarControlHeight);
    line_->setInputMethodHints(Qt::ImhNoPredictiveText);
    layout->addWidget(line_, 1);
    sendButton_->setObjectName(QStringLiteral("remoteTextSend"));
    for (QPushButton* button : {sendButton_, closeButton_}) {
        button->setFocusPolicy(Qt::NoFocus);
        button->setMinimumHeight(kTextBarControlHeight);
        layout->addWidget(button);
    }
    connect(sendButton_, &QPushButton::clicked, this, [this] { send(); });
    connect(line_, &QLineEdit::returnPressed, this, [this] { send(); });
    connect(closeButton_, &QPushButton::clicked, this, [this] { close(); });
}

RemoteTextBar::~RemoteTextBar() = default;

void RemoteTextBar::openEditor()
{
    show();
    line_->setFocus();
    QTimer::singleShot(0, this, [this] {
        if (isVisible() && line_->hasFocus())
            QGuiApplication::inputMethod()->show();
    });
}

void RemoteTextBar::dismiss()
{
    line_->clear();
    hide();
    hideInputMethod();
}

void RemoteTextBar::send()
{
    QString const text = line_->text();
    if (!text.isEmpty() && input_->typeText(text))
        line_->clear();
}

void RemoteTextBar::close()
{
    hide();
    hideInputMethod();
    input_->setFocus();
}

ViewerWindow::ViewerWindow(Hooks hooks) : hooks_(std::move(hooks)), window_(new DesktopViewerWindow)
{
    build();
}

ViewerWindow::~ViewerWindow()
{
    toolbarTimer_->stop();
    delete window_;
}

void ViewerWindow::build()
{
    window_->setWindowTitle(QStringLiteral("Korvane"));
    window_->resize(1280, 760);
    layout_ = new QVBoxLayout(window_);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    input_ = new ViewerInput(window_);
    input_->setMinimumSize(1, 1);
    input_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    row->addWidget(input_, 1);
    panel_ = createSpecialKeys(input_, window_);
    panel_->hide();
    row->addWidget(panel_);
    layout_->addLayout(row, 1);
    textBar_ = new RemoteTextBar(input_, window_);
    textBar_->hide();
    layout_->addWidget(textBar_);

    // The toolbar floats over the picture in full screen, so it is placed by hand.
    toolbar_ = new QWidget(window_);
    toolbar_->setObjectName(QStringLiteral("viewerToolbar"));
    toolbar_->setAutoFillBackground(true);
    auto* bar = new QHBoxLayout(toolbar_);
    bar->setContentsMargins(10, 6, 10, 6);
    bar->setSpacing(8);
    status_ = krvui::label(QString(), "muted");
    status_->setObjectName(QStringLiteral("viewerStatus"));
    bar->addWidget(status_, 1);
    fullScreen_ = new QPushButton(QStringLiteral("На весь экран"));
    keyboard_ = new QPushButton(QStringLiteral("Клавиатура"));
    specialKeys_ = new QPushButton(QStringLiteral("Спецклавиши"));
    end_ = new QPushButton(QStringLiteral("Завершить сеанс"));
    krvui::button(fullScreen_, "secondary");
    krvui::button(keyboard_, "secondary");
    krvui::button(specialKeys_, "secondary");
    krvui::button(end_, "danger");
    for (QPushButton* button : {fullScreen_, keyboard_, specialKeys_, end_}) {
        button->setFocusPolicy(Qt::NoFocus);
        bar->addWidget(button);
    }
    keyboard_->hide();
    specialKeys_->hide();

    QObject::connect(fullScreen_, &QPushButton::clicked, window_, [this] { toggleFullScreen(); });
    QObject::connect(keyboard_, &QPushButton::clicked, window_, [this] { openKeyboard(); });
    QObject::connect(specialKeys_, &QPushButton::clicked, window_, [this] { toggleSpecialKeys(); });
    QObject::connect(end_, &QPushButton::clicked, window_, [this] {
        if (hooks_.endSession)
            hooks_.endSession();
        window_->hide();
    });

    toolbarTimer_ = new QTimer(window_);
    toolbarTimer_->setInterval(kToolbarInterval);
    QObject::connect(toolbarTimer_, &QTimer::timeout, window_, [this] { placeToolbar(); });
    toolbarTimer_->start();
}

void ViewerWindow::toggleFullScreen()
{
    if (window_->isFullScreen()) {
        // The size it had before full screen (or its first one) may not fit this screen.
        QRect const wanted = window_->normalGeometry();
        window_->showNormal();
        QScreen const* screen = window_->screen();
        QMargins const frame = window_->windowHandle() ? window_->windowHandle()->frameMargins() : QMargins();
        if (screen != nullptr && wanted.isValid())
            window_->setGeometry(fitWindowGeometry(screen->availableGeometry(), frame, wanted));
        fullScreen_->setText(QStringLiteral("На весь экран"));
    } else {
        window_->showFullScreen();
        fullScreen_->setText(QStringLiteral("В окно"));
    }
}

void ViewerWindow::openKeyboard()
{
    input_->releaseRemote();
    panel_->hide();
    textBar_->openEditor();
}

void ViewerWindow::toggleSpecialKeys()
{
    input_->releaseRemote();
    if (textBar_->isVisible())
        textBar_->dismiss();
    panel_->setVisible(!panel_->isVisible());
    if (!panel_->isVisible())
        input_->setFocus();
}

void ViewerWindow::placeToolbar()
{
    if (!window_->isVisible() || window_->isMinimized())
        return;
    QSize const hint = toolbar_->sizeHint();
    int const windowWidth = window_->width();
    if (!window_->isFullScreen()) {
        layout_->setContentsMargins(0, hint.height(), 0, 0);
        toolbar_->setGeometry(0, 0, windowWidth, hint.height());
        toolbar_->show();
        toolbar_->raise();
        return;
    }
    layout_->setContentsMargins(0, 0, 0, 0);
    int const width = std::min(std::max(hint.width(), kToolbarMinWidth), windowWidth);
    int const left = (windowWidth - width) / 2;
    toolbar_->setGeometry(left, 0, width, hint.height());
    qint64 const now = hooks_.now();
    QPoint const pointer = window_->mapFromGlobal(QCursor::pos());
    bool const hovering = pointer.y() >= 0 && pointer.y() <= hint.height() + kToolbarHoverBand &&
                          pointer.x() >= left && pointer.x() < left + width;
    if (hovering) {
        toolbarHideAt_ = now + kToolbarShownAfterHover;
        toolbar_->show();
        toolbar_->raise();
        return;
    }
    bool const shown = now < toolbarHideAt_;
    toolbar_->setVisible(shown);
    if (shown)
        toolbar_->raise();
}

QSize ViewerWindow::contentsSize() const { return input_->contentsRect().size(); }

QSize ViewerWindow::pixmapSize() const
{
    QPixmap const shown = input_->pixmap();
    return shown.isNull() ? QSize() : shown.size();
}

void ViewerWindow::showPicture(QImage const& picture) { input_->setPixmap(QPixmap::fromImage(picture)); }

void ViewerWindow::clearPicture(QString const& text)
{
    input_->clear();
    if (!text.isEmpty())
        input_->setText(text);
}

bool ViewerWindow::minimized() const { return window_->isMinimized(); }
bool ViewerWindow::visible() const { return window_->isVisible(); }
void ViewerWindow::showAgain() { window_->show(); }
bool ViewerWindow::inputEnabled() const { return input_->inputEnabled(); }
void ViewerWindow::setInputEnabled(bool enabled) { input_->setInputEnabled(enabled); }
void ViewerWindow::focusInput() { input_->setFocus(); }

void ViewerWindow::offerControl(bool control)
{
    keyboard_->setVisible(control);
    specialKeys_->setVisible(control);
    specialKeys_->setEnabled(control);
    if (!control)
        textBar_->dismiss();
}

void ViewerWindow::hideControls()
{
    keyboard_->hide();
    specialKeys_->hide();
    panel_->hide();
    textBar_->dismiss();
}

void ViewerWindow::setSpecialKeysEnabled(bool enabled) { specialKeys_->setEnabled(enabled); }
void ViewerWindow::setStatus(QString const& text) { status_->setText(text); }

void ViewerWindow::setDetail(QString const& text)
{
    if (hooks_.detail)
        hooks_.detail(text);
}

void ViewerWindow::presentSession(QString const& peerId)
{
    window_->setWindowTitle(QStringLiteral("Korvane — ") + peerId);
    toolbarHideAt_ = hooks_.now() + kToolbarShownAtStart;
    window_->showFullScreen();
    fullScreen_->setText(QStringLiteral("В окно"));
    toolbar_->show();
    toolbar_->raise();
    window_->raise();
    window_->activateWindow();
}

void ViewerWindow::hideWindow() { window_->hide(); }

} // namespace krv
