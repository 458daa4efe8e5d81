// Fuzzes the stand-in central server's key and signature checks with what a device sends: its
// SubjectPublicKeyInfo, a statement and a DER signature. Input: one byte of key length, the key,
// two bytes (big-endian) of statement length, the statement, then the signature.
#include "devcentral/device_proof.h"

#include "core/byte_stream.h"
#include "tests/support/fuzz_input.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

namespace {

using krv::fuzz::require;

struct Fields {
    QByteArray spki;
    QByteArray statement;
    QByteArray signature;
};

bool split(QByteArray const& input, Fields& fields)
{
    krv::ByteReader reader(input);
    std::uint8_t keySize = 0;
    std::uint16_t statementSize = 0;
    QByteArrayView spki;
    QByteArrayView statement;
    if (!reader.u8(keySize) || !reader.bytes(keySize, spki) || !reader.u16(statementSize) ||
        !reader.bytes(statementSize, statement))
        return false;
    fields.spki = spki.toByteArray();
    fields.statement = statement.toByteArray();
    fields.signature = reader.rest().toByteArray();
    return true;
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
