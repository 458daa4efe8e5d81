// Shared pieces of the fuzz targets: reading a fuzz input as a mode byte and a series of
// length-prefixed messages, writing seed inputs in that same form, and failing loudly.
#pragma once

#include "core/byte_stream.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace krv::fuzz {

inline void require(bool condition)
{
    if (!condition)
        std::abort();
}

// The input as its first byte (the mode) and the messages after it, each two bytes of
// big-endian length and that many bytes; a last message that claims more takes what is left.
struct Messages {
    std::uint8_t mode = 0;
    QList<QByteArray> items;

    static Messages of(std::uint8_t const* data, std::size_t size)
    {
        Messages out;
        ByteReader reader(QByteArrayView(data, qsizetype(size)));
        if (!reader.u8(out.mode))
            return out;
        std::uint16_t length = 0;
        QByteArrayView item;
        while (reader.u16(length) && reader.bytes(std::min<qsizetype>(length, reader.remaining()), item))
            out.items.append(item.toByteArray());
        return out;
    }
};

// The input form of Messages::of.
inline QByteArray encodeMessages(std::uint8_t mode, QList<QByteArray> const& items)
{
    QByteArray out;
    ByteWriter writer(out);
    writer.u8(mode);
    for (QByteArray const& item : items) {
        qsizetype const size = std::min<qsizetype>(item.size(), 0xFFFF);
        writer.u16(std::uint16_t(size)).bytes(item.first(size));
    }
    return out;
}

// Seeds are written by a target itself when KORVANE_FUZZ_WRITE_SEEDS names a folder: its
// Initialize then records real messages there and the program ends.
inline QString seedFolder()
{
    return qEnvironmentVariable("KORVANE_FUZZ_WRITE_SEEDS");
}

// Runs `write` on the folder and ends the program when seeds were asked for.
template <typename Write> void recordSeedsIfAsked(Write write)
{
    if (QString const folder = seedFolder(); !folder.isEmpty()) {
        write(folder);
        std::exit(0);
    }
}

inline void writeSeed(QString const& folder, QString const& name, QByteArray const& bytes)
{
    QDir().mkpath(folder);
    QFile file(QDir(folder).filePath(name));
    require(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size());
}

} // namespace krv::fuzz
