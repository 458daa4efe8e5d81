// A viewer widget showing a picture, with a sender that records every event it is handed and
// can refuse a chosen one; shared by the widget and panel tests.
#pragma once

#include "input/viewer_input.h"

#include <QPixmap>
#include <QVector>

#include <memory>

namespace krv::test {

struct ViewerFixture {
    std::unique_ptr<ViewerInput> widget = std::make_unique<ViewerInput>();
    QVector<RemoteInput> sent;
    // Events are numbered from 0 in the order they reach the sender; this one is refused.
    int refuseAt = -1;
    int failures = 0;
    bool allowed = true;

    explicit ViewerFixture(QSize picture = QSize(1281, 721))
    {
        QPixmap pixmap(picture);
        pixmap.fill(Qt::darkGray);
        widget->setPixmap(pixmap);
        widget->resize(picture);
        widget->sender = [this](RemoteInput const& event) {
            int const index = attempts++;
            if (index == refuseAt)
                return false;
            sent << event;
            return true;
        };
        widget->canSend = [this] { return allowed; };
        widget->onSendFailed = [this] { ++failures; };
        widget->setInputEnabled(true);
    }

    int attempts = 0;
};

} // namespace krv::test
