// The devices registered on a live control connection right now, with what sessions need of
// them: features, key pin and do-not-disturb.
#pragma once

#include "devcentral/control_peer.h"
#include "devcentral/device_payload.h"

#include <QHash>
#include <QString>

namespace krv::devcentral {

struct LiveDevice {
    QString id;
    ControlPeer* peer = nullptr;
    DeviceFeatures features;
    QString platform;
    QString pin;
    bool dnd = false;
};

class PresenceBoard {
public:
    // A new registration of the same id replaces the older one.
    void put(LiveDevice const& device) { devices_.insert(device.id, device); }
    // Only the connection that owns the entry removes it.
    bool remove(QString const& id, ControlPeer const* peer)
    {
        auto it = devices_.find(id);
        if (it == devices_.end() || it->peer != peer)
            return false;
        devices_.erase(it);
        return true;
    }
    LiveDevice* find(QString const& id)
    {
        auto it = devices_.find(id);
        return it == devices_.end() ? nullptr : &it.value();
    }

private:
    QHash<QString, LiveDevice> devices_;
};

} // namespace krv::devcentral
