// A viewer and a host inner channel joined by in-memory carrier buffers, for the tests and
// the benchmark of the inner channel.
#pragma once

#include "core/byte_stream.h"
#include "security/inner_tls.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <utility>

namespace krv::test {

// The key and the session both ends agree on; the defaults make a matching pair.
struct InnerTlsConfig : InnerTlsSession {
    QByteArray key = QByteArray(32, '\x5A');

    InnerTlsConfig()
    {
        sessionId = QStringLiteral("00112233445566778899aabbccddeeff");
        idA = QStringLiteral("123456789");
        idB = QStringLiteral("987654321");
        rights = 3;
        pinA = QByteArray(32, '\xA1');
        pinB = QByteArray(32, '\xB2');
        desktop = true;
        deltaV1 = true;
        deltaV2 = true;
        h264V1 = false;
        inputV1 = true;
    }

    bool begin(InnerTls& channel, bool viewer) const { return channel.begin(viewer, key, *this); }
};

struct InnerTlsPair {
    InnerTls viewer;
    InnerTls host;

    bool begin(InnerTlsConfig const& viewerConfig = {}, InnerTlsConfig const& hostConfig = {})
    {
        return viewerConfig.begin(viewer, true) && hostConfig.begin(host, false);
    }

    // Moves everything `from` has to send into `to`, whole or one byte per feed, pumping after
    // each feed as an owner does. It carries bytes and judges nothing: whether `to` took them
    // shows in its failed(), which the tests look at (some send what must fail it).
    static void deliver(InnerTls& from, InnerTls& to, bool byteAtATime)
    {
        QByteArray const wire = from.takeWire();
        if (wire.isEmpty())
            return;
        if (!byteAtATime) {
            static_cast<void>(to.feed(wire));
            static_cast<void>(to.pump());
            return;
        }
        for (char byte : wire) {
            static_cast<void>(to.feed(QByteArray(1, byte)));
            static_cast<void>(to.pump());
        }
    }

    // Pumps and shuttles until both ends are ready, one fails or nothing moves any more.
    bool handshake(bool byteAtATime = false)
    {
        constexpr int kMaxRounds = 16;
        for (int round = 0; round < kMaxRounds && !(viewer.ready() && host.ready()); ++round) {
            // A failing end still hands its alert to the other: failed() below ends the rounds.
            static_cast<void>(viewer.pump());
            static_cast<void>(host.pump());
            deliver(viewer, host, byteAtATime);
            deliver(host, viewer, byteAtATime);
            if (viewer.failed() || host.failed())
                break;
        }
        return viewer.ready() && host.ready();
    }

    // Every whole record `to` can read now.
    static QList<std::pair<QByteArray, int>> drain(InnerTls& to)
    {
        QList<std::pair<QByteArray, int>> records;
        QByteArray payload;
        int flags = -1;
        while (to.receiveDesktopChunk(payload, flags))
            records.append({payload, flags});
        return records;
    }
};

// A "KVF1" record as a peer could write it, also one that breaks the rules.
inline QByteArray desktopRecord(int flags, std::uint32_t sequence, QByteArray const& payload, int announced = -1)
{
    QByteArray record;
    ByteWriter(record)
        .bytes("KVF1")
        .u8(std::uint8_t(flags))
        .u32(sequence)
        .u16(std::uint16_t(announced < 0 ? payload.size() : announced))
        .bytes(payload);
    return record;
}

inline QByteArray marker(int kind, std::uint32_t sequence, QByteArray const& magic = "KVS6")
{
    QByteArray record;
    ByteWriter(record).bytes(magic).u8(std::uint8_t(kind)).u32(sequence);
    return record;
}

} // namespace krv::test
