// Fuzzes the stand-in central server's key and signature checks with what a device sends: its
// SubjectPublicKeyInfo, a statement and a DER signature. Input: one byte of key length, the key,
// two bytes (big-endian) of statement length, the statement, then the signature.
#include "devcentral/device_proof.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

struct Fields {
    QByteArray spki;
    QByteArray statement;
    QByteArray signature;
};

bool split(QByteArray const& input, Fields& fields)
{
    if (input.isEmpty())
        return false;
    qsizetype const keySize = static_cast<unsigned char>(input.at(0));
    qsizetype at = 1;
    if (input.size() < at + keySize + 2)
        return false;
    fields.spki = input.mid(at, keySize);
    at += keySize;
    qsizetype const statementSize =
        (qsizetype(static_cast<unsigned char>(input.at(at))) << 8) | static_cast<unsigned char>(input.at(at + 1));
    at += 2;
    if (input.size() < at + statementSize)
        return false;
    fields.statement = input.mid(at, statementSize);
    fields.signature = input.mid(at + statementSize);
    return true;
}

void require(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    QByteArray const input(reinterpret_cast<char const*>(data), static_cast<qsizetype>(size));
    Fields fields;
    if (!split(input, fields)) {
        krv::devcentral::isP256PublicKey(input);
        return 0;
    }
    bool const validKey = krv::devcentral::isP256PublicKey(fields.spki);
    bool const verified = krv::devcentral::verifyStatement(fields.spki, fields.statement, fields.signature);
    // A signature only ever verifies under a key that passes the key check, and only over the
    // exact bytes signed: one byte more, or a signature with a byte more, fails.
    require(!verified || validKey);
    if (verified) {
        require(!krv::devcentral::verifyStatement(fields.spki, fields.statement + 'x', fields.signature));
        require(!krv::devcentral::verifyStatement(fields.spki, fields.statement, fields.signature + '\0'));
    }
    return 0;
}
