#include "devcentral/direct_path.h"

#include "devcentral/limits.h"

namespace krv::devcentral {

bool DirectPath::acceptCandidate(QHostAddress const& observed, QString const& address, qint64 port)
{
    if (chosen() || candidateSent_ || port < kMinDirectPort || port > kMaxDirectPort)
        return false;
    QHostAddress candidate;
    if (!candidate.setAddress(address) || candidate.protocol() != QAbstractSocket::IPv4Protocol
        || candidate.toString() != address)
        return false;
    bool v4 = false;
    quint32 const seen = observed.toIPv4Address(&v4);
    if (!v4 || seen != candidate.toIPv4Address())
        return false;
    candidateSent_ = true;
    return true;
}

std::optional<QString> DirectPath::report(bool host, bool ready)
{
    if (chosen())
        return std::nullopt;
    (host ? hostReady_ : viewerReady_) = ready;
    if (!ready)
        return choose(QStringLiteral("relay"));
    if (hostReady_.value_or(false) && viewerReady_.value_or(false))
        return choose(QStringLiteral("direct"));
    return std::nullopt;
}

std::optional<QString> DirectPath::giveUp()
{
    if (chosen())
        return std::nullopt;
    return choose(QStringLiteral("relay"));
}

std::optional<QString> DirectPath::choose(QString const& route)
{
    route_ = route;
    return route_;
}

} // namespace krv::devcentral
