// The route of a session that may run over a direct TCP carrier: which host candidate is
// forwarded, and the choice between "direct" and "relay" from the two sides' results.
#pragma once

#include <QHostAddress>
#include <QString>

#include <optional>

namespace krv::devcentral {

class DirectPath {
public:
    // A candidate is forwarded only for the host's own observed address and a port of
    // 1024..65535, once, and only while the route is open.
    bool acceptCandidate(QHostAddress const& observed, QString const& address, qint64 port);

    // Records one side's result. The route is "relay" on the first false, "direct" once both
    // are true; nothing yet otherwise. A chosen route never changes.
    std::optional<QString> report(bool host, bool ready);
    // The fall-back when the results are not in time (or the candidate was refused).
    std::optional<QString> giveUp();

    bool chosen() const { return !route_.isEmpty(); }
    QString route() const { return route_; }

private:
    std::optional<QString> choose(QString const& route);

    bool candidateSent_ = false;
    std::optional<bool> hostReady_;
    std::optional<bool> viewerReady_;
    QString route_;
};

} // namespace krv::devcentral
