/*
 * Keeps a table of submitted keys and turns them step by step into registered devices. A request
 * enters through handle(), which picks a State method by its type; submit adds to the table,
 * approve copies an entry into the device registry, and begin and prove run a challenge and
 * signature against that registry record. The table and the settings are shared by all
 * connections, while the open challenge belongs to the caller, who passes the same object to begin
 * and then to prove. Each refusal is answered on the connection with an error code and ends the
 * request there.
 */
#include "devcentral/legacy_enrollment.h"

#include "core/identifiers.h"
#include "devcentral/control_connection.h"
#include "devcentral/device_proof.h"
#include "devcentral/device_registry.h"
#include "devcentral/event_log.h"
#include "devcentral/limits.h"

#include <QHash>
#include <QSettings>
#include <QUuid>

namespace krv::devcentral {
namespace {

// Longest login or password that is compared, in UTF-16 units as QString counts them.
constexpr qsizetype kMaxCredential = 256;
// A key fingerprint: SHA-256.
constexpr qsizetype kFingerprintBytes = 32;

// One submitted key, from its submission on; approval fills in the last field.
struct Enrollment {
    QString enrollmentId;
    QByteArray candidateKey;
    QString fingerprint;
    // The device id from the registry, empty until the enrollment is approved; approve and status
    // both read emptiness as "not yet approved".
    QString id;
};

// Compares without an early exit, so timing does not tell how much of a secret matched.
bool sameSecret(QString const& given, QString const& expected)
{
    QByteArray const a = given.toUtf8();
    QByteArray const b = expected.toUtf8();
    // A secret that is not configured matches nothing, not even an empty input.
    if (b.isEmpty())
        return false;
    // Unequal lengths already count as a difference, so a matching prefix is not enough: "ab"
    // against "abc" starts at 1 and stays nonzero whatever the loop adds.
    unsigned difference = a.size() == b.size() ? 0U : 1U;
    for (qsizetype i = 0; i < b.size(); ++i) {
        // The loop runs over the expected length, so a shorter input is padded with zeros rather
        // than read past its end.
        unsigned char const left = i < a.size() ? static_cast<unsigned char>(a[i]) : 0U;
        difference |= left ^ static_cast<unsigned char>(b[i]);
    }
    return difference == 0;
}

QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace

struct LegacyEnrollment::State {
    Settings settings;
    // Held by reference: the registry must outlive this object.
    DeviceRegistry& registry;
    // Held in memory only, so a new object starts with no enrollments.
    QHash<QString, Enrollment> enrollments; // by enrollment id

    State(Settings s, DeviceRegistry& r) : settings(std::move(s)), registry(r) {}

    // The length limits come before the comparisons, so overlong input is turned away without
    // being converted.
    bool admin(ControlMessage const& message) const
    {
        QString login;
        QString password;
        return readString(message.body, QStringLiteral("login"), login)
            && readString(message.body, QStringLiteral("password"), password) && login.size() <= kMaxCredential
            && password.size() <= kMaxCredential && sameSecret(login, settings.adminLogin)
            && sameSecret(password, settings.adminPassword);
    }

    // Linear search, since the table is keyed by enrollment id. The pointer goes into the hash, so
    // use it before the next insert, which may move the entries; null when no entry has the
    // fingerprint.
    Enrollment* byFingerprint(QString const& fingerprint)
    {
        for (Enrollment& enrollment : enrollments) {
            if (enrollment.fingerprint == fingerprint)
                return &enrollment;
        }
        return nullptr;
    }

    void submit(ControlConnection& connection, ControlMessage const& message);
    void status(ControlConnection& connection, ControlMessage const& message);
    void approve(ControlConnection& connection, ControlMessage const& message);
    void begin(ControlConnection& connection, LegacyChallenge& pending, ControlMessage const& message);
    void prove(ControlConnection& connection, LegacyChallenge& pending, ControlMessage const& message);
};

void LegacyEnrollment::State::submit(ControlConnection& connection, ControlMessage const& message)
{
    QString invite;
    QString platform;
    QString label;
    QByteArray key;
    // The invitation is checked first: without it the other fields are not even looked at.
    if (!readString(message.body, QStringLiteral("invite"), invite) || !sameSecret(invite, settings.invite)) {
        connection.replyError(message.requestId, QStringLiteral("INVITE_REJECTED"), QStringLiteral("rejected"));
        return;
    }
    if (!readString(message.body, QStringLiteral("platform"), platform) || platform.isEmpty()
        || !readString(message.body, QStringLiteral("label"), label) || label.size() > kMaxLabelLength
        || !readBase64(message.body, QStringLiteral("candidate_key"), kSpkiSize, key) || !isP256PublicKey(key)) {
        connection.replyError(message.requestId, QStringLiteral("BAD_REQUEST"), QStringLiteral("rejected"));
        return;
    }
    QString const fingerprint = sha256Hex(key);
    Enrollment* enrollment = byFingerprint(fingerprint);
    // The same key submitted again gets its existing enrollment id back, so a client may repeat
    // the request without creating a second entry.
    if (enrollment == nullptr) {
        Enrollment fresh{newUuid(), key, fingerprint, {}};
        // Points at the copy inside the table, not at the local one, which is gone after this
        // block.
        enrollment = &*enrollments.insert(fresh.enrollmentId, fresh);
        logEvent(QStringLiteral("enrollment %1 submitted").arg(fresh.enrollmentId));
    }
    connection.reply(message.requestId, QStringLiteral("enrollment_pending"),
                     QJsonObject{{QStringLiteral("enrollment_id"), enrollment->enrollmentId},
                                 {QStringLiteral("active"), false},
                                 {QStringLiteral("state"), QStringLiteral("pending")}});
}

void LegacyEnrollment::State::status(ControlConnection& connection, ControlMessage const& message)
{
    QString fingerprint;
    if (!admin(message)) {
        connection.replyError(message.requestId, QStringLiteral("LOGIN_REJECTED"), QStringLiteral("rejected"));
        return;
    }
    Enrollment const* enrollment = nullptr;
    // A missing or malformed fingerprint leaves the pointer null and is answered like one that
    // matches nothing.
    if (readString(message.body, QStringLiteral("fingerprint"), fingerprint) && isPinHex(fingerprint))
        enrollment = byFingerprint(fingerprint);
    if (enrollment == nullptr) {
        connection.replyError(message.requestId, QStringLiteral("ENROLLMENT_UNKNOWN"), QStringLiteral("rejected"));
        return;
    }
    QJsonObject body{{QStringLiteral("enrollment_id"), enrollment->enrollmentId},
                     {QStringLiteral("active"), false},
                     {QStringLiteral("state"), QStringLiteral("pending")}};
    // Present only after approval; the other fields read the same before and after, so this is how
    // the administrator's client sees the difference.
    if (!enrollment->id.isEmpty())
        body.insert(QStringLiteral("id"), enrollment->id);
    connection.reply(message.requestId, QStringLiteral("enrollment_status"), body);
}

void LegacyEnrollment::State::approve(ControlConnection& connection, ControlMessage const& message)
{
    QString enrollmentId;
    if (!admin(message)) {
        connection.replyError(message.requestId, QStringLiteral("LOGIN_REJECTED"), QStringLiteral("rejected"));
        return;
    }
    if (!readString(message.body, QStringLiteral("enrollment_id"), enrollmentId)
        || !enrollments.contains(enrollmentId)) {
        connection.replyError(message.requestId, QStringLiteral("ENROLLMENT_UNKNOWN"), QStringLiteral("rejected"));
        return;
    }
    // A reference, so that the id set below stays in the table. operator[] would insert an empty
    // entry for an unknown key, which the contains() check above rules out.
    Enrollment& enrollment = enrollments[enrollmentId];
    // Approving twice allocates once: the second request skips this block and is answered with the
    // id from the first.
    if (enrollment.id.isEmpty()) {
        DeviceRecord record;
        record.publicKey = enrollment.candidateKey;
        record.fingerprint = enrollment.fingerprint;
        record.payload = QByteArrayLiteral("{}");
        record.state = QStringLiteral("pending");
        // begin treats records without this mark as unknown ids.
        record.legacy = true;
        QString error;
        if (!registry.add(record, {}, error)) {
            connection.replyError(message.requestId, QStringLiteral("BUSY"), QStringLiteral("unavailable"));
            return;
        }
        // Nothing here chooses the id: add() has filled it in. If add() fails, the enrollment
        // keeps its empty id and can be approved again.
        enrollment.id = record.id;
        logEvent(QStringLiteral("enrollment %1 approved as %2").arg(enrollmentId, record.id));
    }
    connection.reply(message.requestId, QStringLiteral("allocation_pending"),
                     QJsonObject{{QStringLiteral("active"), false},
                                 {QStringLiteral("state"), QStringLiteral("pending")},
                                 {QStringLiteral("id"), enrollment.id}});
}

void LegacyEnrollment::State::begin(ControlConnection& connection, LegacyChallenge& pending, ControlMessage const& message)
{
    QString id;
    QString purpose;
    if (!readString(message.body, QStringLiteral("id"), id) || !readString(message.body, QStringLiteral("purpose"), purpose)
        || (purpose != QLatin1String("login") && purpose != QLatin1String("activate"))) {
        connection.replyError(message.requestId, QStringLiteral("BAD_REQUEST"), QStringLiteral("rejected"));
        return;
    }
    // An id that is unknown (or not a legacy one) is answered as a pending identity would be, so
    // that the answers do not tell which ids exist: "login" is told to activate first, and
    // "activate" gets a challenge that no key can prove.
    auto record = registry.byId(id);
    bool const known = record && record->legacy;
    bool const pendingIdentity = !known || record->state == QLatin1String("pending");
    // A pending identity must activate first; the client then retries once with "activate".
    if (pendingIdentity && purpose == QLatin1String("login")) {
        connection.replyError(message.requestId, QStringLiteral("IDENTITY_REJECTED"), QStringLiteral("pending"));
        return;
    }
    // Used as it is for an unknown id, and for a known device whose enrollment is not in this
    // object's table, such as one approved before a restart.
    QString request = newUuid();
    for (Enrollment const& enrollment : enrollments) {
        // Enrollments awaiting approval have an empty id, so without the check on known an empty
        // id in the request would match one of them.
        if (known && enrollment.id == id)
            request = enrollment.enrollmentId;
    }
    DeviceStatementFields fields;
    fields.device = newUuid();
    // The random value gives an unknown id a statement with the same fields as a real one.
    fields.fingerprint = known ? record->fingerprint : randomHex(kFingerprintBytes);
    fields.id = id;
    fields.instance = settings.instance;
    fields.nonce = randomHex(kNonceBytes);
    fields.owner = newUuid();
    fields.purpose = purpose;
    fields.request = request;
    // A challenge for an unknown id names no identity, so no proof of it can pass.
    pending = LegacyChallenge{fields.nonce, deviceStatement(fields), known ? id : QString(), purpose, {}};
    // The lifetime counts from here. The assignment above has replaced any earlier challenge, so
    // only the latest one on a connection can be proved.
    pending.issued.start();
    // The client is told 30 seconds, while prove goes by settings.proofLifetimeMs, which is 30 *
    // 1000 = 30000 ms unless it was set otherwise.
    connection.reply(message.requestId, QStringLiteral("identity_challenge"),
                     QJsonObject{{QStringLiteral("nonce"), pending.nonce},
                                 {QStringLiteral("message"), QString::fromLatin1(pending.statement.toBase64())},
                                 {QStringLiteral("algorithm"), QStringLiteral("ECDSA-P256-SHA256")},
                                 {QStringLiteral("ttl"), kChallengeTtlSeconds}});
}

void LegacyEnrollment::State::prove(ControlConnection& connection, LegacyChallenge& pending, ControlMessage const& message)
{
    // Taken out before any check, so each challenge allows one attempt: after a failure of any
    // kind the client must send "identity_begin" again.
    LegacyChallenge const issued = std::exchange(pending, LegacyChallenge{});
    QString nonce;
    QByteArray signature;
    // The empty nonce, meaning no open challenge, is tested first so that a timer that was never
    // started is not read. With the default lifetime an answer after 30000 ms still counts, one
    // after 30001 ms does not.
    if (issued.nonce.isEmpty() || !readString(message.body, QStringLiteral("nonce"), nonce) || nonce != issued.nonce
        || issued.issued.hasExpired(settings.proofLifetimeMs)) {
        connection.replyError(message.requestId, QStringLiteral("NONCE_REJECTED"), QStringLiteral("rejected"));
        return;
    }
    // The id comes from the challenge, not from this message, so a client cannot switch to another
    // identity between the two requests.
    auto record = registry.byId(issued.id);
    if (!record || !readBase64(message.body, QStringLiteral("signature"), kMaxSignatureSize, signature)
        || !verifyStatement(record->publicKey, issued.statement, signature)) {
        connection.replyError(message.requestId, QStringLiteral("PROOF_REJECTED"), QStringLiteral("rejected"));
        return;
    }
    QString error;
    // The first proof moves the record to "active"; later logins find it so and write nothing.
    // Registration completes only once the new state has been accepted by the registry.
    if (record->state != QLatin1String("active") && !registry.setState(record->id, QStringLiteral("active"), error)) {
        connection.replyError(message.requestId, QStringLiteral("BUSY"), QStringLiteral("unavailable"));
        return;
    }
    connection.completeRegistration(message.requestId, record->id, record->publicKey, DevicePayload{}, false, false);
}

bool LegacyEnrollment::loadSettings(QString const& file, Settings& out, QString& error)
{
    // A file that does not exist is no error to QSettings; it reads as empty values and fails the
    // check further down.
    QSettings settings(file, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        error = QStringLiteral("cannot read the legacy settings");
        return false;
    }
    // Only these three are filled in: instance and proofLifetimeMs keep what the caller had in
    // out. They are overwritten even when the result is false.
    out.adminLogin = settings.value(QStringLiteral("legacy/admin_login")).toString();
    out.adminPassword = settings.value(QStringLiteral("legacy/admin_password")).toString();
    out.invite = settings.value(QStringLiteral("legacy/invite")).toString();
    if (out.adminLogin.isEmpty() || out.adminPassword.isEmpty() || out.invite.isEmpty()) {
        error = QStringLiteral("legacy settings need admin_login, admin_password and invite");
        return false;
    }
    return true;
}

LegacyEnrollment::LegacyEnrollment(Settings settings, DeviceRegistry& registry)
    : state_(std::make_unique<State>(std::move(settings), registry))
{
}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
LegacyEnrollment::~LegacyEnrollment() = default;

// True means the type was recognised and handled, even if the reply was an error; on false nothing
// has been sent and the caller still has to deal with the message.
bool LegacyEnrollment::handle(ControlConnection& connection, LegacyChallenge& pending, ControlMessage const& message)
{
    QString const& type = message.type;
    if (type == QLatin1String("enroll_submit"))
        state_->submit(connection, message);
    else if (type == QLatin1String("enroll_status"))
        state_->status(connection, message);
    else if (type == QLatin1String("enroll_approve"))
        state_->approve(connection, message);
    else if (type == QLatin1String("identity_begin"))
        state_->begin(connection, pending, message);
    else if (type == QLatin1String("identity_prove"))
        state_->prove(connection, pending, message);
    else
        return false;
    return true;
}

} // namespace krv::devcentral
