// The device's one connection to the central server: control WebSocket, identity proof and
// device enrollment, heartbeat and presence, device-status queries and the access stores bound
// to the registered identity. Reports to the main window only through its callback members.
#pragma once

#include "central/direct_transport.h"
#include "central/monotonic_clock.h"
#include "core/session_rights.h"
#include "input/remote_input.h"
#include "security/inner_tls.h"
#include "security/session_pake.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <functional>
#include <memory>

namespace krv {

class CentralIdentity;

// A device id: nine ASCII digits, not "000000000".
bool idOk(QString const& id);

class CentralClient : public QObject {
public:
    // Rights bits of a session.
    static constexpr int viewRight = kViewRight;
    static constexpr int controlRight = kControlRight;
    static constexpr int clipboardRight = kClipboardRight;
    static constexpr int filesRight = kFilesRight;

    // Environment settings that point the client at another server: the control URL (wss,
    // path /korvane/v1/control; the relay is the same host and port with the relay path) and
    // a PEM file of certificates trusted in addition to the system's.
    static constexpr char kCentralUrlVariable[] = "KORVANE_CENTRAL_URL";
    static constexpr char kCaFileVariable[] = "KORVANE_CA_FILE";

    CentralClient(QSettings& settings, QObject* parent = nullptr);
    ~CentralClient() override;
    CentralClient(CentralClient const&) = delete;
    CentralClient& operator=(CentralClient const&) = delete;

    // Connection lifecycle.
    void start();
    void stop();
    QString storedId() const;
    QString ownFingerprint() const;

    // Legacy enrollment (registration dialog) and device recovery (recovery dialog).
    void enroll(QString protection, QString login, QString password, QString invite, QString platform,
                QString label, bool prepareOnly);
    bool recoverDevice(QString code);

    // Presence, availability and device status.
    void setDnd(bool on);
    void setDesktopBlocked(bool blocked);
    void setViewerOnlySession(bool viewerOnly);
    void queryDeviceStatus(QString target);
    bool sessionAvailable() const;

    // Access settings and trusted peers, all bound to profileScope().
    QByteArray profileScope() const;
    bool configureAccess(bool unattendedOn, QString password, int rights, bool removePassword);
    bool revokeUnattended();
    QString rememberedPassword(QString const& peerId);
    bool forgetPassword(QString const& peerId);
    QString verifiedPeerFingerprint(QString const& peerId) const;
    bool forgetVerifiedPeer(QString const& peerId, QString const& fingerprint);
    bool rememberVerifiedPeer(QString const& peerId, QString const& fingerprint);

    // Callback members, assigned once by the window; an empty one is not invoked.
    std::function<void(QString code)> onRecoveryCode;
    std::function<void(QString title, QString text, bool online)> onState;
    std::function<void(QString target, QString status)> onDeviceStatus;
    std::function<void(QString peer, bool saved)> onPasswordSaved;
    std::function<bool()> canAutoAccept;
    std::function<void(QString text)> onNotice;
    std::function<void(RemoteInput const& event)> onRemoteInput;
    std::function<void()> onKeyframeRequest;
    std::function<void(QByteArray const& packet)> onDesktopFrame;
    std::function<void(int kind, int sequence)> onRelayMarker;
    std::function<void()> onSecureSession;

    // Connection and identity state. The window reads these; only the client writes them.
    QSettings* settings = nullptr;
    QWebSocket relaySocket;
    QTimer relayTimer;
    QUrl relayUrl;
    QUrl controlUrl;
    QWebSocket controlSocket;
    QTimer reconnectTimer;
    QTimer replyTimer;
    QTimer heartbeatTimer;
    QTimer sessionReplyTimer;
    QTimer deviceStatusTimer;
    bool deviceStatusV1 = false;
    bool dnd = false;
    bool sessionsAuthorized = false;
    bool sessionDecisions = false;
    bool pakeEnabled = false;
    bool presenceEnabled = false;
    bool sessionPermissions = false;
    bool relayLive = false;
    bool desktopV1 = false;
    bool innerTlsEnabled = false;
    ElapsedStamp attemptClock;
    bool deviceFirstFlow = false;
    bool recoveryRequired = false;
    bool deviceRecovery = false;
    bool serverDesktopV1 = false;
    bool serverDeltaV1 = false;
    bool serverDeltaV2 = false;
    bool serverDeltaHdV1 = false;
    bool serverVideoV1 = false;
    bool serverInputV1 = false;
    bool serverDirectTcpV1 = false;
    bool videoSendAdvertised = false;
    bool videoRecvAdvertised = false;
    bool inputAdvertised = false;
    QString recoveryCode;
    QByteArray payloadHash;
    QJsonObject identity;
    std::unique_ptr<CentralIdentity> key;
    QString lastRequestId;
    QString phase = QStringLiteral("idle");
    QString pendingOperation;
    QString purpose = QStringLiteral("login");
    QString enrollLogin;
    QString enrollPassword;
    QString enrollInvite;
    QString enrollPlatform;
    QString enrollLabel;
    bool activationTried = false;
    bool prepareOnly = false;
    bool reconnectPending = false;
    int backoffSeconds = 3;
    int heartbeatSeconds = 10;
    bool stopped = true;
    bool halted = false;

    // Session state (negotiation, access policy).
    bool hosting = false;
    QString sessionId;
    QString peerId;
    QString pendingRequestId;
    QString pendingSessionOp;
    QString sessionMode;
    QString requestedTarget;
    QString requestedMode;
    int requestedRights = 1;
    int offeredRights = 1;
    int agreedRights = 0;
    int grantedRights = 0;
    int policyRights = 1;
    QByteArray sourcePin;
    QByteArray targetPin;
    QByteArray sessionPassword;
    QByteArray passwordToRemember;
    QByteArray receivePassword;
    bool unattended = false;
    bool passwordVerified = false;
    bool reviewDone = false;
    QString lastSignalStep;
    bool sessionDeltaV1 = false;
    bool sessionDeltaV2 = false;
    bool sessionDeltaHdV1 = false;
    bool sessionVideoV1 = false;
    bool sessionInputV1 = false;
    bool sessionDirectTcpV1 = false;
    bool directActive = false;
    QList<qint64> attemptTimes;

    // Direct path: the route negotiation and the session's direct carrier (a child of the
    // client, null when none).
    bool directNegotiating = false;
    DirectTransport* directTransport = nullptr;
    QTimer routeTimer;

    // Availability and device status.
    bool desktopBlocked = false;
    bool viewerOnlySession = false;
    bool serverDnd = false;
    QString presenceRequestId;
    QString deviceStatusRequestId;
    QString deviceStatusTarget;
    ElapsedStamp deviceStatusClock;

    // Session negotiation
    void requestSession(QString target, QString password, int rights, bool remember);
    void acceptSession(int rights);
    void dismissSession();
    bool canAcceptSession() const;
    bool inputSession() const;
    std::unique_ptr<SessionPake> sessionPake;

    // Relay binding and desktop data path
    bool secureReady() const;
    bool carrierWritable() const;
    bool desktopWritable() const;
    bool sendDesktopFrame(QByteArray const& frame);
    void drainDesktop();
    bool requestDesktopKeyframe();
    bool sendInput(RemoteInput const& event);
    bool processDesktopChunk(QByteArray const& chunk, int flags);
    std::unique_ptr<InnerTls> innerTls;
    QString relaySessionId;
    int relayRights = 0;
    bool relayBindAcked = false;
    bool relayBound = false;
    bool relayPaired = false;
    bool relayResetting = false;
    QByteArray pendingFrame;
    qsizetype pendingOffset = 0;
    QByteArray reassembly;
    bool assembling = false;
    ElapsedStamp keyframeRequestClock;
    ElapsedStamp keyframeAdmitClock;
    ElapsedStamp inputWindowClock;
    int inputWindowCount = 0;

private:
    // Lets the control-message fuzz target drive receive() without a socket.
    friend struct ControlMessageProbe;
    // Lets the test of secret copies drive enrollment and receive() without a server.
    friend struct SecretCopiesProbe;

    // Connection core.
    void open();
    void fail(QString const& message, bool needsAction);
    void nextOperation(QString const& operation);
    void state(QString const& title, QString const& text, bool online);
    // With `secretText` (JSON-safe, not escaped), the member `secretName` is added in buffers
    // that are wiped after sending, never in a QJsonObject.
    void send(QString const& type, QJsonObject body, QLatin1String secretName = QLatin1String(),
              QByteArray const* secretText = nullptr);
    void sendDirect(QJsonObject body);
    bool load();
    bool save();
    void clearCredentials();
    void wipeRecoveryCode();
    void connected();
    void disconnected();
    void heartbeat();

    // Control state machine.
    void receive(QString const& text);
    void handleError(QJsonObject const& message);
    void handleHello(QJsonObject const& message);
    void handleIdentityChallenge(QJsonObject const& message);
    void handleDeviceChallenge(QJsonObject const& message);
    void handleRegistered(QJsonObject const& message);
    void handleEnrollmentReply(QJsonObject const& message);
    void handleAllocation(QJsonObject const& message);
    void proveAllocatedId(QString const& id, bool activate);
    void showNeedsEnrollment();
    void sendPendingOperation();

    // Device-first enrollment.
    void beginDeviceFirst();
    void continueDeviceFirst(QJsonObject const& hardware, bool decoderAvailable, QString const& requestId);

    // Presence and device status.
    void announcePresence();
    bool receivePresenceAck(QJsonObject const& message);
    void receiveDeviceStatus(QJsonObject const& message);
    void deviceStatusTimedOut();

    // Session layer as far as the connection needs it.
    bool receiveSession(QJsonObject const& message);
    void resetSession();
    void clearExchange();

    // Access settings.
    void loadAccess();
    bool sessionBusy() const { return !sessionId.isEmpty() || !pendingRequestId.isEmpty(); }
    bool trustChangeAllowed() const;

    QString configurationError_;

    // Session negotiation
    void sendSession(QString const& type, QJsonObject body);
    void clearPending();
    void receiveOffer(QJsonObject const& message, bool offer);
    bool ownPinMatches(QByteArray const& pin) const;
    bool peerPinTrusted() const;
    void beginExchange(bool viewer);
    void signal(QString const& step, QByteArray const& data);
    void receiveSignalAck(QJsonObject const& message);
    void receiveSignal(QJsonObject const& message);
    void handleSignal(QString const& step, QByteArray const& data);
    void authFailed();
    void receiveReviewWait(QJsonObject const& message);
    void receiveReview(QJsonObject const& message);
    void receiveAgreed(QJsonObject const& message);
    void receiveClosed(QJsonObject const& message);
    void receiveError(QJsonObject const& message);
    void receiveRecoveryCode(QJsonObject const& message);
    // The agreed session as the inner channel binds it (viewer's id and pin first).
    InnerTlsSession agreedChannel(int rights) const;

    // Direct path negotiation
    bool prepareDirect(QByteArray const& transportKey, int rights);
    void startDirect();
    void directMessage(QString const& type, QJsonObject body);
    void directResult(bool ready);
    void resetDirect();
    void dropDirectTransport();
    bool directMessageFits(QJsonObject const& message) const;
    void receiveDirectCandidate(QJsonObject const& message);
    void receiveDirectChoice(QJsonObject const& message);
    void directTransition(DirectTransport::State state);
    void directChunk(QByteArray const& payload, int flags);
    void endDirectSession(QString const& text);
    void directRouteExpired();

    // Relay binding and desktop data path
    void wireRelay();
    bool desktopGate() const;
    bool hostQuiet() const;
    bool agreedSessionOpen() const;
    // This side's "session_stop" awaits the server's answer.
    bool stopPending() const;
    bool relayUp() const;
    void scheduleLiveRelay();
    bool attachRelay();
    void relayText(QString const& text);
    void receiveRelayBound(QJsonObject const& message);
    void relayBinary(QByteArray const& bytes);
    void relayDisconnected();
    void pumpInner();
    bool flushInner();
    void relayError();
    void resetRelay();
    bool sendViewerRecord(QByteArrayView record);
};

} // namespace krv
