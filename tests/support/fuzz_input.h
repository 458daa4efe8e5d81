// Shared pieces of the fuzz targets: reading a fuzz input as a mode byte and a series of
// length-prefixed messages, writing seed inputs in that same form, and failing loudly.
#pragma once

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
        if (size == 0)
            return out;
        out.mode = data[0];
        std::size_t at = 1;
        while (at + 2 <= size) {
            std::size_t const length = (std::size_t(data[at]) << 8) | data[at + 1];
            at += 2;
            std::size_t const taken = std::min(length, size - at);
            out.items.append(QByteArray(reinterpret_cast<char const*>(data + at), qsizetype(taken)));
            at += taken;
        }
        return out;
    }
};

// The input form of Messages::of.
inline QByteArray encodeMessages(std::uint8_t mode, QList<QByteArray> const& items)
{
    QByteArray out(1, char(mode));
    for (QByteArray const& item : items) {
        qsizetype const size = std::min<qsizetype>(item.size(), 0xFFFF);
        out.append(char(size >> 8)).append(char(size & 0xFF)).append(item.first(size));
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
