// Reading the fields of the server's control and relay messages: a field counts only with the
// exact JSON type it must have.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace krv::session {

inline QString textOf(QJsonObject const& message, char const* key)
{
    return message.value(QLatin1String(key)).toString();
}

inline bool isTrue(QJsonObject const& message, char const* key)
{
    QJsonValue const value = message.value(QLatin1String(key));
    return value.isBool() && value.toBool();
}

inline bool isFalse(QJsonObject const& message, char const* key)
{
    QJsonValue const value = message.value(QLatin1String(key));
    return value.isBool() && !value.toBool();
}

// A whole number, or `fallback` when the field is absent, not a number or not whole.
inline int integerOf(QJsonObject const& message, char const* key, int fallback = 0)
{
    QJsonValue const value = message.value(QLatin1String(key));
    if (!value.isDouble())
        return fallback;
    int const whole = value.toInt(fallback);
    return double(whole) == value.toDouble() ? whole : fallback;
}

} // namespace krv::session
