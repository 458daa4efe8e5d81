// Bounded big-endian reading and writing for every binary record format of the system. A read
// past the end is a refusal (false, nothing consumed), never undefined behaviour.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>

namespace krv {

class ByteReader {
public:
    explicit ByteReader(QByteArrayView data) : data_(data) {}

    qsizetype position() const { return pos_; }
    qsizetype remaining() const { return data_.size() - pos_; }
    [[nodiscard]] bool atEnd() const { return pos_ == data_.size(); }
    [[nodiscard]] bool has(qsizetype count) const { return count >= 0 && remaining() >= count; }

    [[nodiscard]] bool u8(std::uint8_t& out) { return readInteger(out); }
    [[nodiscard]] bool u16(std::uint16_t& out) { return readInteger(out); }
    [[nodiscard]] bool u32(std::uint32_t& out) { return readInteger(out); }
    [[nodiscard]] bool u64(std::uint64_t& out) { return readInteger(out); }
    [[nodiscard]] bool i16(std::int16_t& out)
    {
        std::uint16_t raw = 0;
        if (!u16(raw))
            return false;
        out = static_cast<std::int16_t>(raw);
        return true;
    }
    [[nodiscard]] bool i32(std::int32_t& out)
    {
        std::uint32_t raw = 0;
        if (!u32(raw))
            return false;
        out = static_cast<std::int32_t>(raw);
        return true;
    }

    // A view of the next `count` bytes; it stays valid as long as the underlying data.
    [[nodiscard]] bool bytes(qsizetype count, QByteArrayView& out)
    {
        if (!has(count))
            return false;
        out = data_.sliced(pos_, count);
        pos_ += count;
        return true;
    }
    [[nodiscard]] bool skip(qsizetype count)
    {
        if (!has(count))
            return false;
        pos_ += count;
        return true;
    }
    // Consumes `magic` only when the next bytes equal it.
    [[nodiscard]] bool expect(QByteArrayView magic)
    {
        if (!has(magic.size()) || data_.sliced(pos_, magic.size()) != magic)
            return false;
        pos_ += magic.size();
        return true;
    }
    QByteArrayView rest() const { return data_.sliced(pos_); }

private:
    template <typename T>
    [[nodiscard]] bool readInteger(T& out)
    {
        if (!has(sizeof(T)))
            return false;
        T value = 0;
        for (qsizetype i = 0; i < qsizetype(sizeof(T)); ++i)
            value = static_cast<T>((value << 8) | static_cast<std::uint8_t>(data_[pos_ + i]));
        pos_ += sizeof(T);
        out = value;
        return true;
    }

    QByteArrayView data_;
    qsizetype pos_ = 0;
};

class ByteWriter {
public:
    explicit ByteWriter(QByteArray& out) : out_(out) {}

    ByteWriter& u8(std::uint8_t value) { return writeInteger(value); }
    ByteWriter& u16(std::uint16_t value) { return writeInteger(value); }
    ByteWriter& u32(std::uint32_t value) { return writeInteger(value); }
    ByteWriter& u64(std::uint64_t value) { return writeInteger(value); }
    ByteWriter& bytes(QByteArrayView data)
    {
        out_.append(data);
        return *this;
    }

private:
    template <typename T>
    ByteWriter& writeInteger(T value)
    {
        char buffer[sizeof(T)];
        for (qsizetype i = qsizetype(sizeof(T)) - 1; i >= 0; --i) {
            buffer[i] = static_cast<char>(value & 0xFF);
            value = static_cast<T>(value >> 8);
        }
        out_.append(buffer, sizeof(T));
        return *this;
    }

    QByteArray& out_;
};

} // namespace krv
