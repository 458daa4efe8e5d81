// A line field for a secret (a password, an invitation, a recovery code) that leaves no copy of
// it in freed memory. A plain QLineEdit frees its text and display text without zeroing them
// whenever it replaces them, and keeps each typed character in its undo history. This field holds
// a reference to every text buffer the widget uses, so that the widget copies a buffer before it
// changes it and never frees one itself; the field zeroes each buffer once the widget has let it
// go, and overwrites the undo history in place when it is wiped.
#pragma once

#include <QLineEdit>
#include <QList>
#include <QString>

namespace krv {

class SecretField : public QLineEdit {
public:
    // QLineEdit's own limit, for a field that sets none of its own.
    static constexpr int kWidgetLimit = 32767;

    // A field of at most `maxLength` characters, in password echo when `hidden`.
    SecretField(int maxLength, bool hidden, QWidget* parent = nullptr);
    ~SecretField() override;
    SecretField(SecretField const&) = delete;
    SecretField& operator=(SecretField const&) = delete;

    // A copy of the text that shares nothing with the field, for the caller to wipe.
    QString secret() const;
    // Shows `text`, copied, so that wiping the field never touches the caller's string.
    void setSecret(QString const& text);
    // Plain echo when `shown`, password echo otherwise; a plain display text is zeroed once gone.
    void setShown(bool shown);
    // Empties the field and zeroes its text, display text and undo history. The destructor
    // does it too, so that every way the field goes (its window's included) leaves nothing.
    void wipe();

protected:
    bool event(QEvent* event) override;

private:
    // Reserves undo history for this many edits ahead, so that typing never makes the widget
    // move its history (and free the old one) to a larger buffer.
    void reserveHistory();
    // Holds the widget's current text and display buffers, and zeroes each one it held before
    // once nothing else holds it any more.
    void follow();

    QList<QString> held_;
    int historyRoom_ = 0;
};

} // namespace krv
