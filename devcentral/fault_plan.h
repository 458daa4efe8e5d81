// Scripted misbehaviour for tests: which requests get "BUSY" or "RATE_LIMIT", a late, missing
// or mislabelled reply.
#pragma once

#include "devcentral/server_options.h"

#include <QList>
#include <QString>

#include <optional>

namespace krv::devcentral {

class FaultPlan {
public:
    explicit FaultPlan(QList<FaultRule> rules = {}) : rules_(std::move(rules)) {}

    // The first rule for this request type that still applies, used up by one.
    std::optional<FaultRule> take(QString const& requestType)
    {
        for (FaultRule& rule : rules_) {
            if (rule.requestType != requestType || rule.remaining == 0)
                continue;
            if (rule.remaining > 0)
                --rule.remaining;
            return rule;
        }
        return std::nullopt;
    }

private:
    QList<FaultRule> rules_;
};

} // namespace krv::devcentral
