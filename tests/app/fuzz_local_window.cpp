// The local-mode window's relay messages and received pictures. Each input opens a fresh window
// on a relay played by a WebSocket server in this process, which registers it first. Bit 0 of
// the first byte opens access under a password, bit 1 asks another device for a view, bit 2
// lets the owner allow every request it is shown. Each message after it is one byte of kind
// ('T' a text message, 'P' a picture) and its bytes.
//
// Checked: the window sends only messages of its protocol, never its own access password, and
// accepts a request only after an invitation with that password, while access is open.
#include "app/client_window.h"
#include "core/settings_names.h"
#include "platform/data_protection.h"

#include "tests/fakes/fake_data_protection.h"
#include "tests/support/fuzz_input.h"

#include <QApplication>
#include <QBuffer>
#include <QHostAddress>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cstdint>
#include <memory>

namespace {

using krv::fuzz::require;

// Plays the relay for one real window per input and compares what the window sends with what it
// was told. A process-wide fixture owns the application, the listening socket and the lists of
// connected peers and recorded texts. The window connects and is registered, its widgets are
// operated as the mode bits say, and the messages go out one at a time. After each one the event
// loop is pumped until traffic stops, and the newly recorded texts are checked. Peers, texts and
// settings are emptied at the end because the fixture outlives the input.
QString const kOwnId = QStringLiteral("000000007");
QString const kPeerId = QStringLiteral("000000042");
QString const kAccessPassword = QStringLiteral("Open-Sesame-77");
QString const kPeerPassword = QStringLiteral("Secret-123");

struct Fixture {
    Fixture()
    {
        // The folders are redirected before the application and the first QSettings exist, so
        // stored settings land in the temporary directory and not in the real home.
        qputenv("HOME", dir.path().toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toLocal8Bit());
        qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toLocal8Bit());
        app = std::make_unique<QApplication>(argc, argv);
        QCoreApplication::setOrganizationName(QLatin1String(krv::kSettingsOrganization));
        QCoreApplication::setApplicationName(QStringLiteral("Korvane-fuzz"));
        krv::DataProtection::setInstanceForTesting(&protection);
        // A long interval keeps a window that lost its connection from dialling again in the
        // middle of an input, which would add a second peer.
        krv::Window::setReconnectIntervalForTesting(60000);
        // Accepted by hand so that the relay's small messages go out at once (no Nagle delay).
        require(tcp.listen(QHostAddress::LocalHost));
        QObject::connect(&tcp, &QTcpServer::newConnection, &tcp, [this] {
            while (QTcpSocket* socket = tcp.nextPendingConnection()) {
                socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                relay.handleConnection(socket);
            }
        });
        // The WebSocket server never listens itself. It only upgrades sockets handed over by the
        // TCP server, and this signal comes after the handshake, so a peer in the list can already
        // carry messages.
        QObject::connect(&relay, &QWebSocketServer::newConnection, &relay, [this] {
            while (QWebSocket* socket = relay.nextPendingConnection()) {
                peers.append(socket);
                QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                                 [this](QString const& text) { sent.append(text); });
                QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket,
                                 [this](QByteArray const&) { ++pictures; });
            }
        });
    }

    QTemporaryDir dir;
    // QApplication keeps references to argc and argv, so they are members that live as long as it
    // does. They are declared before it and therefore also outlive it on destruction.
    int argc = 1;
    char name[5] = "fuzz";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> app;
    krv::test::FakeDataProtection protection;
    QTcpServer tcp;
    QWebSocketServer relay{QStringLiteral("fuzz relay"), QWebSocketServer::NonSecureMode};
    // Sockets stay here after they disconnect, until the input ends, so a pointer taken from the
    // list can still be asked for its state.
    QList<QWebSocket*> peers;
    QStringList sent;
    int pictures = 0;
};

Fixture& fixture()
{
    // Created once and never destroyed, which keeps QApplication from being torn down among the
    // static destructors at exit.
    static Fixture* const instance = new Fixture;
    return *instance;
}

// Pumps events until four rounds in a row bring no new peer and no new text, or 400 rounds have
// passed. The first round always differs from the start value -1, so a silent window takes five
// rounds; a text arriving in the fourth sets the count back to 0. Traffic towards the window and
// pictures do not count as progress.
void settle()
{
    Fixture& f = fixture();
    qsizetype last = -1;
    int quiet = 0;
    for (int round = 0; round < 400 && quiet < 4; ++round) {
        for (QWebSocket* peer : f.peers)
            peer->flush();
        QCoreApplication::processEvents();
        qsizetype const seen = f.sent.size() + f.peers.size();
        quiet = seen == last ? quiet + 1 : 0;
        last = seen;
    }
}

QByteArray text(QJsonObject const& object)
{
    return 'T' + QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray jpeg(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(0xFF3366CCu);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The buffer must be open for writing before the image is encoded into it. The leading 'P'
    // marks the item as a picture and is cut off again before sending.
    image.save(&buffer, "JPEG", 80);
    return 'P' + bytes;
}

void writeSeeds(QString const& folder)
{
    // Carries the real access password, so with access open (mode 1 | 4 = 5) the owner is asked
    // and the Yes click may lead to an accept.
    QByteArray const invite = text({{"type", "invite"}, {"id", kPeerId}, {"code", kAccessPassword}});
    krv::fuzz::writeSeed(
        folder, QStringLiteral("host-shares"),
        krv::fuzz::encodeMessages(1 | 4, {invite, text({{"type", "sharing"}}), text({{"type", "ended"}})}));
    krv::fuzz::writeSeed(
        folder, QStringLiteral("host-wrong-code"),
        krv::fuzz::encodeMessages(
            1 | 4, {text({{"type", "invite"}, {"id", kPeerId}, {"code", "guess"}}), text({{"type", "sharing"}})}));
    // Mode 2 only asks for a view. The second picture is smaller than the first, so the seed also
    // covers a change of size during a session.
    krv::fuzz::writeSeed(
        folder, QStringLiteral("viewer-watches"),
        krv::fuzz::encodeMessages(2, {text({{"type", "pending"}}), text({{"type", "accepted"}, {"id", kPeerId}}),
                                      jpeg(QSize(64, 48)), jpeg(QSize(32, 16)), text({{"type", "ended"}})}));
    krv::fuzz::writeSeed(
        folder, QStringLiteral("duplicate"),
        krv::fuzz::encodeMessages(0, {text({{"type", "duplicate"}}), text({{"type", "unavailable"}})}));
}

// The window's own messages: their type, and the access password never among them.
void checkSent(qsizetype from, bool& inviteWithPassword, bool armed)
{
    Fixture& f = fixture();
    for (qsizetype i = from; i < f.sent.size(); ++i) {
        QString const& message = f.sent[i];
        // The password holds no character that JSON escapes, so searching the raw text finds it in
        // whichever field it might appear. The password for the other device is a different string
        // and may be sent.
        require(!message.contains(kAccessPassword));
        QJsonObject const object = QJsonDocument::fromJson(message.toUtf8()).object();
        QString const type = object.value(QLatin1String("type")).toString();
        static QStringList const known{QStringLiteral("register"), QStringLiteral("invite"), QStringLiteral("accept"),
                                       QStringLiteral("reject"), QStringLiteral("end")};
        // A text that is not a JSON object parses to an empty one, whose type is the empty string,
        // and so fails here as well.
        require(known.contains(type));
        if (type == QLatin1String("accept")) {
            require(inviteWithPassword && armed);
            // One invitation pays for one accept. After invite, accept, accept the second accept
            // finds the flag false and stops the run.
            inviteWithPassword = false;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Builds the application before any seed is written, because the seeds encode JPEG pictures
    // through Qt.
    fixture();
    krv::fuzz::recordSeedsIfAsked(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    krv::fuzz::Messages const input = krv::fuzz::Messages::of(data, size);
    Fixture& f = fixture();
    {
        // The inner scope destroys the window before the peers are released below, so its closing
        // traffic still meets a live relay.
        krv::Window window(QUrl(QStringLiteral("ws://127.0.0.1:%1/local").arg(f.tcp.serverPort())));
        settle();
        // The window has to connect once and speak first; everything after this relies on that
        // single peer.
        require(f.peers.size() == 1 && !f.sent.isEmpty());
        QWebSocket* relay = f.peers.front();
        relay->sendTextMessage(QStringLiteral(R"({"type":"registered","id":"%1"})").arg(kOwnId));
        settle();
        // Access is opened only here, after registration, and the flag stays fixed for the whole
        // input. An accept in an input without bit 0 is therefore always a failure.
        bool const armed = (input.mode & 1) != 0;
        if (armed) {
            window.findChild<QLineEdit*>(QStringLiteral("hostPassword"))->setText(kAccessPassword);
            window.findChild<QPushButton*>(QStringLiteral("armButton"))->click();
        }
        if ((input.mode & 2) != 0) {
            window.findChild<QLineEdit*>(QStringLiteral("targetId"))->setText(kPeerId);
            window.findChild<QLineEdit*>(QStringLiteral("peerPassword"))->setText(kPeerPassword);
            window.findChild<QPushButton*>(QStringLiteral("connectButton"))->click();
        }
        settle();
        bool inviteWithPassword = false;
        qsizetype checked = 0;
        // Checks what the window sent before any scripted message. No invitation has been
        // delivered yet, so an accept here would fail.
        checkSent(checked, inviteWithPassword, armed);
        checked = f.sent.size();
        for (QByteArray const& item : input.items) {
            // A message may make the window hang up; the remaining items are then skipped.
            if (item.isEmpty() || relay->state() != QAbstractSocket::ConnectedState)
                continue;
            if (item[0] == 'T') {
                // Invalid UTF-8 is replaced before both parsing and sending, so the invitation
                // test judges the same text that the window receives.
                QString const message = QString::fromUtf8(item.mid(1));
                QJsonObject const object = QJsonDocument::fromJson(message.toUtf8()).object();
                if (object.value(QLatin1String("type")).toString() == QLatin1String("invite") &&
                    object.value(QLatin1String("code")).toString() == kAccessPassword)
                    inviteWithPassword = true;
                relay->sendTextMessage(message);
            } else if (item[0] == 'P') {
                relay->sendBinaryMessage(item.mid(1));
            }
            settle();
            // The first settle gives the window time to open its question, and the one after the
            // click lets the answer reach the relay before the check.
            if ((input.mode & 4) != 0)
                if (auto* box = window.findChild<QMessageBox*>())
                    box->button(QMessageBox::Yes)->click();
            settle();
            checkSent(checked, inviteWithPassword, armed);
            checked = f.sent.size();
        }
    }
    settle();
    for (QWebSocket* peer : f.peers)
        peer->deleteLater();
    f.peers.clear();
    f.sent.clear();
    // Delivers the deletions now, so sockets of this input do not linger into the next one, where
    // exactly one peer is expected.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // History and the device token of this input do not carry over to the next.
    QSettings().clear();
    return 0;
}
