#include "app/client_style.h"

#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QWidget>

#include <array>

// The resources live in a static library: register them explicitly (outside any namespace, as
// the registration function is global).
static void registerClientResources() { Q_INIT_RESOURCE(client_resources); }

namespace krvui {
namespace {

constexpr int kButtonMinimumHeight = 38;

// One rule per line (the status rule spans three); the @tokens are replaced by sheet().
char const* const kTemplate = R"css(
QWidget { background: @bg; color: @text; font-family: "Segoe UI"; font-size: 13px; }
QLabel { background: transparent; }
QFrame#card { background: @panel; border: 1px solid @line; border-radius: 13px; }
QFrame#header { background: @header; border-radius: 12px; }
QFrame#header QLabel { color: #f4f9ff; background: transparent; }
QLabel[role="brand"] { font-size: 25px; font-weight: 700; }
QLabel[role="brandSub"] { color: #b6cad9; font-size: 12px; }
QLabel[role="title"] { font-size: 19px; font-weight: 650; }
QLabel[role="eyebrow"] { font-size: 11px; font-weight: 600; color: @muted; }
QLabel[role="muted"] { color: @muted; font-size: 12px; }
QLabel[role="field"] { color: @text; font-size: 12px; font-weight: 600; }
QLabel[role="deviceId"] { color: @accentText; font-size: 31px; font-weight: 700; font-family: "Consolas"; }
QLabel[role="code"] { font-size: 15px; font-weight: 600; }
QLabel[role="ok"], QLabel[role="warn"], QLabel[role="idle"], QLabel[role="danger"] {
    padding: 7px 12px; border-radius: 9px; font-weight: 600; font-size: 12px;
}
QLabel[role="ok"] { background: @okbg; color: @ok; }
QLabel[role="warn"] { background: @warnbg; color: @warn; }
QLabel[role="idle"] { background: @soft; color: @muted; }
QLabel[role="danger"] { background: @dangerbg; color: @danger; }
QPushButton { background: @soft; border: 1px solid @line; border-radius: 8px; padding: 7px 12px; font-weight: 600; color: @text; }
QPushButton:hover { background: @hover; border-color: @accent; }
QPushButton:pressed { background: @line; }
QPushButton[role="primary"], QFrame#card QPushButton[role="primary"] { background: @accent; color: white; border: 1px solid @accent; }
QPushButton[role="primary"]:hover, QFrame#card QPushButton[role="primary"]:hover { background: @accentHover; border-color: @accentHover; }
QPushButton[role="danger"], QFrame#card QPushButton[role="danger"] { background: @dangerbg; color: @danger; border-color: @danger; }
QPushButton[role="danger"]:hover, QFrame#card QPushButton[role="danger"]:hover { border-color: @danger; background: @dangerHover; }
QPushButton[role="header"] { background: #253e53; border-color: #3c576b; color: #e8f4fb; }
QPushButton[role="header"]:hover { background: #34546a; }
QPushButton:disabled, QFrame#card QPushButton:disabled { background: @soft; color: @disabled; border-color: @line; }
QPushButton:focus, QLineEdit:focus { border: 2px solid @accent; }
QLineEdit, QFrame#card QLineEdit { background: @field; color: @text; border: 1px solid @line; border-radius: 8px; padding: 7px 12px; selection-background-color: @accent; min-height: 20px; }
QLineEdit:focus, QFrame#card QLineEdit:focus { border: 2px solid @accent; }
QListWidget, QFrame#card QListWidget { background: @panel; border: none; outline: 0; padding: 0; }
QListWidget::item { padding: 12px 9px; margin: 2px 0px; border-radius: 7px; color: @text; }
QListWidget::item:hover { background: @hover; }
QListWidget::item:selected { background: @okbg; color: @ok; }
QLabel#preview { background: #152638; color: #d8e5f1; border: 1px solid #30485a; border-radius: 10px; font-size: 14px; }
QScrollArea { border: none; background: @bg; }
QToolTip { background: @header; color: white; border: 1px solid #52697d; padding: 5px; }
QDialog, QMessageBox, QInputDialog { background: @panel; }
)css";

struct Colour {
    char const* token;
    char const* dark;
    char const* light;
};

// Replaced in this order: a token that begins with another token comes before the shorter one.
constexpr std::array<Colour, 20> kColours{{
    {"@bg", "#101b28", "#eff3f7"},
    {"@panel", "#19293a", "#ffffff"},
    {"@text", "#e3edf5", "#213446"},
    {"@muted", "#a1b2c3", "#637789"},
    {"@line", "#34485a", "#dce5ed"},
    {"@header", "#0c1723", "#163149"},
    {"@soft", "#223549", "#f0f5f8"},
    {"@field", "#101e2c", "#f8fafc"},
    {"@hover", "#2b4053", "#e1edf2"},
    {"@accentText", "#71d9d5", "#12686c"},
    {"@accentHover", "#187b7d", "#10595d"},
    {"@accent", "#11696c", "#147579"},
    {"@okbg", "#173c39", "#e0f3ec"},
    {"@ok", "#8ae1c8", "#176a52"},
    {"@warnbg", "#423522", "#fff1d9"},
    {"@warn", "#f4d08e", "#865414"},
    {"@dangerbg", "#45272d", "#fce8e9"},
    {"@dangerHover", "#62333b", "#f7d4d7"},
    {"@danger", "#ffb5be", "#ad3346"},
    {"@disabled", "#8191a2", "#8494a4"},
}};

void setRole(QWidget* widget, char const* role)
{
    widget->setProperty("role", role == nullptr ? QString() : QString::fromLatin1(role));
}

} // namespace

QString sheet(bool dark)
{
    QString result = QString::fromLatin1(kTemplate);
    for (Colour const& colour : kColours)
        result.replace(QLatin1String(colour.token), QLatin1String(dark ? colour.dark : colour.light),
                       Qt::CaseSensitive);
    return result;
}

void role(QWidget* widget, char const* role)
{
    if (widget == nullptr)
        return;
    setRole(widget, role);
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

QLabel* label(QString const& text, char const* role)
{
    auto* made = new QLabel(text);
    if (role != nullptr)
        setRole(made, role);
    return made;
}

void loadResources() { registerClientResources(); }

QLabel* mutedLabel(QString const& text) { return label(text, "muted"); }

void button(QPushButton* button, char const* role)
{
    if (button == nullptr)
        return;
    krvui::role(button, role);
    button->setMinimumHeight(kButtonMinimumHeight);
    button->setCursor(Qt::PointingHandCursor);
}

} // namespace krvui
