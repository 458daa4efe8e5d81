/*
 * Turns the command line into a ServerOptions value and holds the usage text. parseServerOptions
 * walks the arguments once, taking a value after each option except the help and hardware
 * switches, and passes numbers to parseInt and fault scripts to parseFault. All results gather in
 * a local copy that reaches the caller only after the final cross-checks. When an option is
 * repeated the last value wins, except that disabled features and faults add up.
 */
#include "devcentral/server_options.h"

#include "core/identifiers.h"
#include "devcentral/limits.h"

namespace krv::devcentral {
namespace {

// Upper bound of a scripted delay: one minute.
constexpr int kMaxFaultDelayMs = 60000;
// Ten minutes, the upper bound for both the presence timeout and the proof lifetime.
constexpr int kMaxTimeoutMs = 600000;

// The names --disable-feature accepts. A new hello feature must be added here before it can be
// switched off, since other names are refused as invalid values.
QStringList const& featureNames()
{
    static QStringList const names{QStringLiteral("desktop_v1"),  QStringLiteral("delta_v1"),
                                   QStringLiteral("delta_v2"),    QStringLiteral("delta_hd_v1"),
                                   QStringLiteral("video_v1"),    QStringLiteral("input_v1"),
                                   QStringLiteral("direct_tcp_v1")};
    return names;
}

// Reads a whole decimal number within the two inclusive bounds. toInt also fails on empty text,
// trailing characters and overflow, so "12x" is refused; `out` is written only on success, and
// callers rely on it keeping its default otherwise.
bool parseInt(QString const& text, int minimum, int maximum, int& out)
{
    bool ok = false;
    int const value = text.toInt(&ok);
    if (!ok || value < minimum || value > maximum)
        return false;
    out = value;
    return true;
}

// TYPE:ACTION[:COUNT] with ACTION busy, rate-limit, drop, delay=MS or wrong-id.
bool parseFault(QString const& text, FaultRule& out)
{
    // Empty parts are kept by split: "hello:" gives two parts with an empty action, which matches
    // no action below and is refused. "hello:delay=250:3" gives type hello, a delay of 250 ms and
    // 3 uses.
    QStringList const parts = text.split(QLatin1Char(':'));
    if (parts.size() < 2 || parts.size() > 3 || parts[0].isEmpty())
        return false;
    FaultRule rule;
    rule.requestType = parts[0];
    QString const& action = parts[1];
    if (action == QLatin1String("busy"))
        rule.action = FaultRule::Action::Busy;
    else if (action == QLatin1String("rate-limit"))
        rule.action = FaultRule::Action::RateLimit;
    else if (action == QLatin1String("drop"))
        rule.action = FaultRule::Action::Drop;
    else if (action == QLatin1String("wrong-id"))
        rule.action = FaultRule::Action::WrongRequestId;
    else if (action.startsWith(QLatin1String("delay="))) {
        rule.action = FaultRule::Action::Delay;
        // mid(6) skips the six characters of "delay=". A delay of 0 is refused.
        if (!parseInt(action.mid(6), 1, kMaxFaultDelayMs, rule.delayMs))
            return false;
    } else
        return false;
    // Without a count, `remaining` keeps its -1 and the rule applies to all matching requests. A
    // count of 0 is refused, so a parsed rule starts with at least one use.
    if (parts.size() == 3 && !parseInt(parts[2], 1, 1000000, rule.remaining))
        return false;
    out = rule;
    return true;
}

} // namespace

QString serverUsage()
{
    return QStringLiteral(
        "Usage: KorvaneDevCentral --listen ADDRESS:PORT --cert FILE --key FILE [--db FILE] [options]\n"
        "       KorvaneDevCentral --db FILE --mint-recovery ID\n"
        "  --listen ADDRESS:PORT        listen address and port (port 0 picks one; default 127.0.0.1:0)\n"
        "  --cert FILE, --key FILE      PEM server certificate (chain) and private key\n"
        "  --db FILE                    SQLite device database (default: in memory)\n"
        "  --mint-recovery ID           print a one-time recovery code for a device id and exit\n"
        "  --legacy FILE                enable the login/invitation enrollment with the settings in FILE\n"
        "                               (INI: legacy/admin_login, legacy/admin_password, legacy/invite)\n"
        "  --heartbeat-seconds N        heartbeat period told to devices (5..20, default 10)\n"
        "  --presence-timeout-ms MS     offline after this long without a heartbeat\n"
        "  --session-ttl SECONDS        time an unagreed session may take (1..60, default 60)\n"
        "  --proof-lifetime-ms MS       how long a proof nonce is honoured (default 30000)\n"
        "  --max-connections-per-address N\n"
        "  --ignore-hardware            never ask for recovery: a new key is always a new device\n"
        "  --disable-feature NAME       leave a hello feature off (desktop_v1 ... direct_tcp_v1)\n"
        "  --fault TYPE:ACTION[:COUNT]  misbehave on requests of TYPE; ACTION is busy, rate-limit,\n"
        "                               drop, delay=MS or wrong-id\n"
        "On start the program prints \"listening ADDRESS PORT\" on standard output.\n");
}

// `help` is reset on entry, but `out` stays untouched on failure and on --help. The caller must
// therefore look at `help` before it uses `out`.
bool parseServerOptions(QStringList const& arguments, ServerOptions& out, bool& help, QString& error)
{
    ServerOptions options;
    help = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        QString const& name = arguments[i];
        if (name == QLatin1String("--help") || name == QLatin1String("-h")) {
            help = true;
            // Returns at once, so --help works without --cert and --key, and arguments after it
            // are not looked at.
            return true;
        }
        if (name == QLatin1String("--ignore-hardware")) {
            options.ignoreHardware = true;
            continue;
        }
        // This check comes before the name is known to be valid, so an unknown word in last place
        // is reported as needing a value.
        if (i + 1 >= arguments.size()) {
            error = QStringLiteral("option %1 needs a value").arg(name);
            return false;
        }
        // The next argument is taken as the value whatever it looks like, even when it begins with
        // dashes.
        QString const value = arguments[++i];
        bool ok = true;
        if (name == QLatin1String("--listen")) {
            // The last colon splits off the port, since IPv6 addresses contain colons themselves.
            // For "[::1]:8443" it is at index 5, the host "[::1]" loses its brackets and becomes
            // "::1", and the port is 8443.
            qsizetype const colon = value.lastIndexOf(QLatin1Char(':'));
            QString host = value.left(colon);
            if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
                host = host.mid(1, host.size() - 2);
            int port = 0;
            // `colon > 0` refuses a value with no colon (-1) and one with an empty host (0).
            ok = colon > 0 && options.address.setAddress(host) && parseInt(value.mid(colon + 1), 0, 65535, port);
            // The cast cannot cut anything off: `port` is within 0..65535, or still 0 when parsing
            // failed.
            options.port = static_cast<quint16>(port);
        } else if (name == QLatin1String("--cert"))
            options.certificateFile = value;
        else if (name == QLatin1String("--key"))
            options.keyFile = value;
        else if (name == QLatin1String("--db"))
            options.databaseFile = value;
        else if (name == QLatin1String("--mint-recovery")) {
            options.mintRecoveryFor = value;
            // A non-empty id is also what selects minting later on, here and in main.
            ok = isDeviceId(value);
        } else if (name == QLatin1String("--legacy"))
            options.legacySettingsFile = value;
        else if (name == QLatin1String("--heartbeat-seconds"))
            ok = parseInt(value, kMinHeartbeatSeconds, kMaxHeartbeatSeconds, options.heartbeatSeconds);
        else if (name == QLatin1String("--presence-timeout-ms"))
            ok = parseInt(value, 100, kMaxTimeoutMs, options.presenceTimeoutMs);
        else if (name == QLatin1String("--session-ttl"))
            ok = parseInt(value, 1, kMaxSessionTtlSeconds, options.sessionTtlSeconds);
        else if (name == QLatin1String("--proof-lifetime-ms"))
            ok = parseInt(value, 1, kMaxTimeoutMs, options.proofLifetimeMs);
        else if (name == QLatin1String("--max-connections-per-address"))
            ok = parseInt(value, 1, 100000, options.maxConnectionsPerAddress);
        else if (name == QLatin1String("--disable-feature")) {
            ok = featureNames().contains(value);
            options.disabledFeatures.append(value);
        } else if (name == QLatin1String("--fault")) {
            FaultRule rule;
            ok = parseFault(value, rule);
            // Appended even when parsing failed; the check below then returns and the whole local
            // copy is dropped.
            options.faults.append(rule);
        } else {
            error = QStringLiteral("unknown option %1").arg(name);
            return false;
        }
        if (!ok) {
            error = QStringLiteral("invalid value for %1").arg(name);
            return false;
        }
    }
    // Minting opens no listener, so only a serving run needs the certificate and key.
    if (options.mintRecoveryFor.isEmpty() && (options.certificateFile.isEmpty() || options.keyFile.isEmpty())) {
        error = QStringLiteral("--cert and --key are required");
        return false;
    }
    // The default database lives in memory, so a code minted there would be gone when the program
    // exits.
    if (!options.mintRecoveryFor.isEmpty() && options.databaseFile.isEmpty()) {
        error = QStringLiteral("--mint-recovery needs --db");
        return false;
    }
    out = options;
    return true;
}

} // namespace krv::devcentral
