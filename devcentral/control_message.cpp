#include "devcentral/control_message.h"

#include "core/identifiers.h"
#include "devcentral/limits.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <cmath>

namespace krv::devcentral {
namespace {

bool isTypeName(QStringView type)
{
    static ExactPattern const pattern(QStringLiteral("^[a-z0-9_]{1,%1}$").arg(kMaxTypeLength));
    return pattern.matches(type);
}

} // namespace

bool parseControlMessage(QByteArrayView text, ControlMessage& out, QString& reason)
{
    out = ControlMessage{};
    reason.clear();
    if (text.isEmpty() || text.size() > kControlMaxMessage) {
        reason = QStringLiteral("message size out of range");
        return false;
    }
    QJsonParseError error{};
    QJsonDocument const document = QJsonDocument::fromJson(text.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        reason = QStringLiteral("not a JSON object");
        return false;
    }
    QJsonObject const object = document.object();
    QString type;
    if (!readString(object, QStringLiteral("type"), type) || !isTypeName(type)) {
        reason = QStringLiteral("missing or invalid type");
        return false;
    }
    qint64 version = 0;
    if (!readInteger(object, QStringLiteral("version"), kProtocolVersion, kProtocolVersion, version)) {
        reason = QStringLiteral("unsupported version");
        return false;
    }
    QString requestId;
    if (!readString(object, QStringLiteral("request_id"), requestId) || !isCanonicalUuid(requestId)) {
        reason = QStringLiteral("missing or invalid request_id");
        return false;
    }
    out.type = type;
    out.requestId = requestId;
    out.body = object;
    return true;
}

bool readString(QJsonObject const& object, QString const& key, QString& out)
{
    QJsonValue const value = object.value(key);
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

bool readBool(QJsonObject const& object, QString const& key, bool& out)
{
    QJsonValue const value = object.value(key);
    if (!value.isBool())
        return false;
    out = value.toBool();
    return true;
}

bool readInteger(QJsonObject const& object, QString const& key, qint64 minimum, qint64 maximum, qint64& out)
{
    QJsonValue const value = object.value(key);
    if (!value.isDouble())
        return false;
    double const number = value.toDouble();
    // Integral and well inside the exactly representable range before converting.
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 9.0e15)
        return false;
    auto const integer = static_cast<qint64>(number);
    if (integer < minimum || integer > maximum)
        return false;
    out = integer;
    return true;
}

bool readBase64(QJsonObject const& object, QString const& key, qsizetype maxDecoded, QByteArray& out)
{
    QString text;
    if (!readString(object, key, text) || text.isEmpty() || text.size() > (maxDecoded + 2) / 3 * 4)
        return false;
    auto const decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // Only the canonical padded form: decoding and re-encoding must give the same text.
    if (!decoded || decoded.decoded.isEmpty() || decoded.decoded.size() > maxDecoded
        || QString::fromLatin1(decoded.decoded.toBase64()) != text)
        return false;
    out = decoded.decoded;
    return true;
}

QByteArray serverMessage(QString const& type, QJsonObject body)
{
    body.insert(QStringLiteral("type"), type);
    body.insert(QStringLiteral("version"), kProtocolVersion);
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

} // namespace krv::devcentral
