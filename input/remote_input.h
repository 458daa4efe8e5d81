// One remote input event and its 10-byte wire record "KVI1". Every writer and reader of the
// record (the inner channel, the central client, the host's injector) checks it here.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>

namespace krv {

struct RemoteInput {
    enum Type : std::int32_t {
        PointerMove = 1,
        Button = 2,
        Wheel = 3,
        Key = 4,
        ReleaseAll = 5,
        Text = 6,
    };

    static constexpr qsizetype kRecordSize = 10;
    static constexpr char kMagic[] = "KVI1";
    static constexpr std::int32_t kMaxWheelDelta = 1200;

    std::int32_t type = 0;
    std::int32_t flag = 0;
    std::int32_t a = 0;
    std::int32_t b = 0;

    // True when the event keeps every rule of its kind.
    bool isValid() const;

    // The 10-byte record, or an empty array for an event that breaks a rule.
    QByteArray pack() const;

    // Accepts exactly 10 bytes beginning "KVI1" whose fields keep the rules of their kind;
    // leaves `out` unchanged on refusal.
    static bool unpack(QByteArrayView record, RemoteInput& out);

    friend bool operator==(RemoteInput const&, RemoteInput const&) = default;
};

} // namespace krv
