// Checks of the identifiers that cross the wire: device ids, fixed-length lower-case hex (key
// pins, session ids, nonces) and canonical UUIDs, plus exact matching of "^...$" patterns.
// Qt's QRegularExpression lets "$" match before a final newline, so "^[0-9]{9}$" accepts
// "123456789\n"; every check here matches the whole text and nothing more.
#pragma once

#include <QByteArrayView>
#include <QRegularExpression>
#include <QString>
#include <QStringView>

namespace krv {

// Nine ASCII digits, not "000000000".
bool isDeviceId(QStringView text);
bool isDeviceId(QByteArrayView text);

// Exactly `length` characters of 0-9 and a-f.
bool isLowerHex(QStringView text, qsizetype length);
bool isLowerHex(QByteArrayView text, qsizetype length);

// 32 lower-case hex characters.
inline bool isSessionId(QStringView text) { return isLowerHex(text, 32); }
// A key pin written as text: 64 lower-case hex characters.
inline bool isPinHex(QStringView text) { return isLowerHex(text, 64); }

// A non-nil UUID in its canonical lower-case 8-4-4-4-12 form without braces.
bool isCanonicalUuid(QStringView text);

// A regular expression that must match the whole text. A pattern written as "^...$" is taken
// as its body between \A and \z, so a trailing newline never matches.
class ExactPattern {
public:
    explicit ExactPattern(QString pattern,
                          QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption);
    bool matches(QStringView text) const;
    QString pattern() const { return expression_.pattern(); }

private:
    QRegularExpression expression_;
};

} // namespace krv
