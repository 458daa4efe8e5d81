#include "core/identifiers.h"

#include <QUuid>

namespace krv {
namespace {

constexpr qsizetype kDeviceIdLength = 9;
constexpr qsizetype kUuidLength = 36;

template <typename Char>
bool isAsciiDigit(Char c) { return c >= '0' && c <= '9'; }

template <typename Char>
bool isLowerHexDigit(Char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f'); }

char16_t codeOf(QChar c) { return c.unicode(); }
char16_t codeOf(char c) { return static_cast<unsigned char>(c); }

template <typename View>
bool deviceIdOf(View text)
{
    if (text.size() != kDeviceIdLength)
        return false;
    bool allZero = true;
    for (auto c : text) {
        auto const code = codeOf(c);
        if (!isAsciiDigit(code))
            return false;
        allZero = allZero && code == '0';
    }
    return !allZero;
}

template <typename View>
bool lowerHexOf(View text, qsizetype length)
{
    if (length < 0 || text.size() != length)
        return false;
    for (auto c : text)
        if (!isLowerHexDigit(codeOf(c)))
            return false;
    return true;
}

} // namespace

bool isDeviceId(QStringView text) { return deviceIdOf(text); }
bool isDeviceId(QByteArrayView text) { return deviceIdOf(text); }
bool isLowerHex(QStringView text, qsizetype length) { return lowerHexOf(text, length); }
bool isLowerHex(QByteArrayView text, qsizetype length) { return lowerHexOf(text, length); }

bool isCanonicalUuid(QStringView text)
{
    if (text.size() != kUuidLength)
        return false;
    QUuid const parsed = QUuid::fromString(text);
    return !parsed.isNull() && parsed.toString(QUuid::WithoutBraces) == text;
}

ExactPattern::ExactPattern(QString pattern, QRegularExpression::PatternOptions options)
{
    if (pattern.startsWith(QLatin1Char('^')))
        pattern.remove(0, 1);
    if (pattern.endsWith(QLatin1Char('$')) && !pattern.endsWith(QLatin1String("\\$")))
        pattern.chop(1);
    expression_ = QRegularExpression(QRegularExpression::anchoredPattern(pattern), options);
}

bool ExactPattern::matches(QStringView text) const
{
    return expression_.isValid() && expression_.match(text).hasMatch();
}

} // namespace krv
