// Both ends of one EC-JPAKE exchange and the inputs they begin with, for the tests and the
// benchmark of the session handshake.
#pragma once

#include "security/session_pake.h"

#include <QByteArray>
#include <QString>

namespace krv::test {

struct Inputs {
    QByteArray password = "correct horse battery";
    QString session = QStringLiteral("0123456789abcdef0123456789abcdef");
    QString idA = QStringLiteral("123456789");
    QString idB = QStringLiteral("987654321");
    int rights = 3;
};

// Both ends of one exchange, driven through the six steps in their order.
struct Exchange {
    SessionPake viewer;
    SessionPake host;
    QByteArray a1, b1, a2, b2, ac, bc;

    bool begin(Inputs const& viewerInputs = {}, Inputs const& hostInputs = {})
    {
        return viewer.begin(true, viewerInputs.password, viewerInputs.session, viewerInputs.idA, viewerInputs.idB,
                            viewerInputs.rights) &&
               host.begin(false, hostInputs.password, hostInputs.session, hostInputs.idA, hostInputs.idB,
                          hostInputs.rights);
    }

    // a1, b1, a2, b2.
    bool rounds()
    {
        a1 = viewer.roundOne();
        if (a1.isEmpty() || !host.readOne(a1))
            return false;
        b1 = host.roundOne();
        if (b1.isEmpty() || !viewer.readOne(b1))
            return false;
        a2 = viewer.roundTwo();
        if (a2.isEmpty() || !host.readTwo(a2))
            return false;
        b2 = host.roundTwo();
        return !b2.isEmpty() && viewer.readTwo(b2);
    }

    // ac, bc; false at the first refusal.
    bool confirm()
    {
        ac = viewer.confirmation();
        if (ac.isEmpty() || !host.verify(ac))
            return false;
        bc = host.confirmation();
        return !bc.isEmpty() && viewer.verify(bc);
    }

    bool run(Inputs const& viewerInputs = {}, Inputs const& hostInputs = {})
    {
        return begin(viewerInputs, hostInputs) && rounds() && confirm();
    }
};

} // namespace krv::test
