// Wiping of secret material: passwords, keys, derived secrets and their plaintext copies.
//
// A QByteArray or QString shares its buffer with its copies, and writing through a shared one
// detaches and zeroes a fresh copy while the secret stays in the other. Secrets are therefore
// moved (std::move) to their last holder, which wipes them; wipeBytes zeroes the buffer in
// place only when this array is its only holder and otherwise just drops its reference.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <string>

namespace krv {

// Zeroes memory through mbedtls' platform zeroize, which the compiler cannot remove.
void zeroize(void* data, std::size_t size);

// Zeroes the bytes `bytes` owns alone (its whole allocation), then clears it.
void wipeBytes(QByteArray& bytes);
// The same for a QString (a password as the user typed it).
void wipeString(QString& text);
void wipeString(std::string& text);

// Overwrites every character of `text` with U+0000 and keeps its length ("overwritten with
// zero characters"), for callers that hand over a string they still hold.
void zeroCharacters(QString& text);

// Compares two codes in a time that depends on their length only, not on where they differ.
bool equalInConstantTime(QString const& a, QString const& b);

// Holds a secret and wipes it when it goes out of scope.
class WipeOnExit {
public:
    explicit WipeOnExit(QByteArray& bytes) : bytes_(bytes) {}
    ~WipeOnExit() { wipeBytes(bytes_); }
    WipeOnExit(WipeOnExit const&) = delete;
    WipeOnExit& operator=(WipeOnExit const&) = delete;

private:
    QByteArray& bytes_;
};

} // namespace krv
