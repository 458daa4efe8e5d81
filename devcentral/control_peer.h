// What the session broker needs of a registered device's control connection: replies that
// echo a request, unsolicited messages, and the address the server sees it at.
#pragma once

#include <QHostAddress>
#include <QJsonObject>
#include <QString>

namespace krv::devcentral {

class ControlPeer {
public:
    virtual ~ControlPeer() = default;
    virtual QString deviceId() const = 0;
    // The reply to the request with `requestId` (scripted faults apply here).
    virtual void reply(QString const& requestId, QString const& type, QJsonObject body) = 0;
    // A message with no "request_id" at all.
    virtual void notify(QString const& type, QJsonObject body) = 0;
    virtual QHostAddress peerAddress() const = 0;
    // Ends the connection (a newer registration of the same device took over).
    virtual void disconnectPeer() = 0;
};

} // namespace krv::devcentral
