// Every limit the stand-in central server enforces on what it accepts, and the timings it keeps.
#pragma once

#include <QtGlobal>

namespace krv::devcentral {

// Incoming sizes per endpoint. A client's "device_begin" reaches about 11.2 KB (an 8192-byte
// payload as Base64 plus the key), so control allows 16 KiB; relay messages carry TLS bytes of
// at most 65536 per message, which is also what a client accepts.
constexpr qint64 kControlMaxMessage = 16384;
constexpr qint64 kRelayMaxMessage = 65536;
// What a client accepts on control: nothing larger may be sent.
constexpr qsizetype kControlMaxOutgoing = 8192;

// Connections one remote address may hold open at once (both endpoints together).
// Counted from the TCP accept, before TLS.
constexpr int kDefaultMaxConnectionsPerAddress = 64;
// Of those, how many may still be in TLS or the upgrade: an honest client opens one or two at a
// time, a few more behind one address.
constexpr int kMaxUnfinishedPerAddress = 8;
// A client sends its TLS hello as soon as it has connected: the first bytes must come this soon
// after the accept, which leaves time for a lost segment to be sent again twice.
constexpr int kFirstBytesDeadlineMs = 3000;
// TLS and the WebSocket upgrade together must be done this soon after the accept; no more than
// this many connections may be at it at once, from all addresses (who gets in when they are:
// ConnectionAdmission).
constexpr int kUpgradeDeadlineMs = 10000;
constexpr int kMaxConnectionsUpgrading = 256;
// Bytes waiting to be written to one control client before it is disconnected: an honest client
// reads its replies, which are at most 8 KiB each and one per request.
constexpr qint64 kControlMaxQueued = 1024 * 1024;
// Malformed control messages one connection may send within a second before it is closed.
constexpr int kMaxMalformedPerSecond = 20;

// Device-first registration.
constexpr qsizetype kSpkiSize = 91;
constexpr qsizetype kMaxPayloadSize = 8192;
constexpr qsizetype kMaxLabelLength = 128;
constexpr qsizetype kMaxHardwareString = 256;
constexpr qsizetype kMaxHardwareItems = 64;
constexpr int kChallengeTtlSeconds = 30;
// How long a proof nonce is honoured unless a test shortens it: the "ttl" the device is told.
constexpr int kDefaultProofLifetimeMs = kChallengeTtlSeconds * 1000;
constexpr qsizetype kNonceBytes = 32;
constexpr qsizetype kInstanceBytes = 16;
// A DER ECDSA P-256 signature with both INTEGERs at full length and a sign byte.
constexpr qsizetype kMaxSignatureSize = 72;
constexpr qsizetype kRecoveryCodeBytes = 32;
constexpr qint64 kRecoveryCodeLifetimeSeconds = 86400;
// New devices one remote address may enroll per window before it is told to try later.
constexpr int kMaxEnrollmentsPerWindow = 16;
constexpr qint64 kEnrollmentWindowMs = 60000;

// Heartbeat and presence.
constexpr int kDefaultHeartbeatSeconds = 10;
constexpr int kMinHeartbeatSeconds = 5;
constexpr int kMaxHeartbeatSeconds = 20;
// A device is offline once this many heartbeat periods pass without one.
constexpr int kMissedHeartbeats = 2;
constexpr int kPresenceSlackMs = 2000;
constexpr int kDefaultPresenceTimeoutMs = kMissedHeartbeats * kDefaultHeartbeatSeconds * 1000 + kPresenceSlackMs;

// Sessions.
constexpr int kDefaultSessionTtlSeconds = 60;
constexpr int kMaxSessionTtlSeconds = 60;
constexpr qsizetype kMaxSignalBytes = 768;
// Session requests one device may send per window before it is told to try later.
constexpr int kMaxRequestsPerWindow = 20;
constexpr qint64 kRequestWindowMs = 60000;
// Device-status queries per window: a client asks at most once per 5 s, and several devices may
// share an address.
constexpr int kMaxStatusQueriesPerDevice = 30;
constexpr int kMaxStatusQueriesPerAddress = 120;
constexpr qint64 kStatusWindowMs = 60000;
// Until the host reviews a session, each step of its negotiation must follow the previous one
// this soon: a client answers every session step within its own 10 s reply time, so a request
// nobody follows up does not hold the host for the whole session lifetime.
constexpr int kNegotiationStepMs = 10000;

// Relay: a socket must be bound this soon after its challenge, and a nonce is honoured as long.
constexpr int kRelayBindWindowMs = 15000;
// Bytes waiting to be written to one relay socket before its pair is closed; a client queues at
// most 64 KiB itself, so only a peer that floods or stops reading gets here.
constexpr qint64 kRelayMaxQueued = 4 * 1024 * 1024;
// A relay socket whose message takes its partner's backlog past this is not read until the
// partner has taken the backlog back to it: the sender waits in TCP instead of in the server.
// Four of the largest messages, well above the 32 KiB a client itself lets wait.
constexpr qint64 kRelayHoldQueued = 4 * kRelayMaxMessage;
// A partner that has not taken its backlog back to that within this long does not read (less
// than one message in the time): its pair is closed.
constexpr int kRelayStallMs = 10000;
// An unregistered control connection is closed after this long (the client's inventory takes
// up to 14 s before it sends "device_begin").
constexpr int kRegistrationWindowMs = 60000;

// Direct path: the route falls back to the relay when both results are not in by then (the
// clients' carriers give up after 3 s).
constexpr int kDirectChoiceDelayMs = 2500;
constexpr int kMinDirectPort = 1024;
constexpr int kMaxDirectPort = 65535;

} // namespace krv::devcentral
