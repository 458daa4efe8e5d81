#include "app/secret_field.h"

#include "core/secure_bytes.h"

#include <QEvent>
#include <QSignalBlocker>
#include <QValidator>

#include <algorithm>

namespace krv {
namespace {

// The undo history holds one entry per typed or removed character and a few for selections and
// cursor moves; this many per character of the longest secret leaves room for editing it several
// times over. A field edited past that moves its history once, and the old buffer then holds
// the characters it had, one per entry, unzeroed.
constexpr int kHistoryPerCharacter = 4;
// The longest secret of these fields (the account password); a longer limit, as that of a
// field that takes a code between blanks, does not make a secret longer.
constexpr int kLongestSecret = 512;

} // namespace

SecretField::SecretField(int maxLength, bool hidden, QWidget* parent) : QLineEdit(parent)
{
    setMaxLength(maxLength);
    setEchoMode(hidden ? QLineEdit::Password : QLineEdit::Normal);
    historyRoom_ = kHistoryPerCharacter * std::min(maxLength, kLongestSecret);
    reserveHistory();
    // Every change of the text or its display ends in one of these signals or in an event.
    connect(this, &QLineEdit::textChanged, this, [this] { follow(); });
    connect(this, &QLineEdit::selectionChanged, this, [this] { follow(); });
    connect(this, &QLineEdit::cursorPositionChanged, this, [this] { follow(); });
    follow();
}

SecretField::~SecretField() { wipe(); }

QString SecretField::secret() const
{
    QString const shared = text();
    return QString(shared.constData(), shared.size());
}

void SecretField::setSecret(QString const& text)
{
    setText(QString(text.constData(), text.size()));
    follow();
}

void SecretField::setShown(bool shown)
{
    setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    follow();
}

void SecretField::wipe()
{
    // Filling the reserved history anew overwrites, in place, every entry the typing left.
    reserveHistory();
    follow();
}

bool SecretField::event(QEvent* event)
{
    bool const handled = QLineEdit::event(event);
    follow();
    return handled;
}

void SecretField::reserveHistory()
{
    QSignalBlocker const quiet(this);
    // Emptied first: a change of echo mode makes the widget move a text it still has.
    setText(QString());
    follow();
    EchoMode const echo = echoMode();
    int const limit = maxLength();
    QValidator const* const validator = this->validator();
    // No echo: nothing is laid out for the filler, which only takes up history entries.
    setEchoMode(QLineEdit::NoEcho);
    setValidator(nullptr);
    setMaxLength(historyRoom_);
    insert(QString(historyRoom_, QChar(0)));
    setText(QString());
    setMaxLength(limit);
    setValidator(validator);
    setEchoMode(echo);
    follow();
}

void SecretField::follow()
{
    for (QString current : {text(), displayText()}) {
        bool const known = std::any_of(held_.cbegin(), held_.cend(),
                                       [&current](QString const& held) { return held.isSharedWith(current); });
        if (!current.isEmpty() && !known)
            held_.append(std::move(current));
    }
    // A buffer the widget still uses, or that one of its callers still holds (a local copy
    // while it replaces the text, say), stays held; once nothing but this list holds it, it is
    // zeroed.
    for (qsizetype i = held_.size() - 1; i >= 0; --i) {
        if (held_[i].isDetached()) {
            wipeString(held_[i]);
            held_.removeAt(i);
        }
    }
}

} // namespace krv
