// The JSON envelope of every control message: parsing a client's text into its type, request id
// and body with strict field readers, and writing the server's compact replies.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>

namespace krv::devcentral {

constexpr int kProtocolVersion = 1;
constexpr qsizetype kMaxTypeLength = 64;

struct ControlMessage {
    QString type;
    QString requestId;
    QJsonObject body;
};

// A message is a compact or spaced JSON object with "type" (lower-case letters, digits and
// '_'), "version" the number 1 and "request_id" a canonical UUID. Anything else is refused with
// a reason that never quotes the input.
bool parseControlMessage(QByteArrayView text, ControlMessage& out, QString& reason);

// Strict readers: the member must exist with exactly that JSON type (and range).
bool readString(QJsonObject const& object, QString const& key, QString& out);
bool readBool(QJsonObject const& object, QString const& key, bool& out);
bool readInteger(QJsonObject const& object, QString const& key, qint64 minimum, qint64 maximum, qint64& out);
// Standard padded Base64 only; an empty or invalid encoding is refused.
bool readBase64(QJsonObject const& object, QString const& key, qsizetype maxDecoded, QByteArray& out);

// The compact text of a server message: "type" and "version" 1 added to the given members.
QByteArray serverMessage(QString const& type, QJsonObject body);

} // namespace krv::devcentral
