// The recovery code in the enrollment payload: no memory block the client frees while building
// and sending "device_begin" still holds the code. The test watches every free() of the process
// for the code's bytes (Latin-1 and UTF-16), so it runs only where no sanitizer owns free().
#include "central/central_client.h"
#include "security/central_identity.h"
#include "tests/support/freed_copies.h"
#include "tests/support/test_environment.h"

#include <QJsonDocument>
#include <QSettings>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

namespace {

constexpr int kWaitMs = 10000;
// The watch takes this narrow text. kCode below is its UTF-16 form; it is built at static
// initialization and released at exit, so it is not freed while a watch runs.
constexpr char kCodeText[] = "Rc0dE-ofForty_three-characters-0123456789ab";
QString const kCode = QString::fromLatin1(kCodeText);

} // namespace

namespace krv {

// Calls the client's own payload step directly, with a fixed one-entry hardware object, so the
// test needs neither a real inventory nor a scripted dialogue leading up to it.
struct SecretCopiesProbe {
    static void sendDevicePayload(CentralClient& client, QString const& requestId)
    {
        client.continueDeviceFirst(QJsonObject{{QStringLiteral("cpu"), QJsonArray{QStringLiteral("c")}}}, false,
                                   requestId);
    }
};

} // namespace krv

class RecoveryCodeCopiesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void enrollmentPayloadLeavesNoCopy()
    {
        if (!krv::test::FreeWatch::available())
            QSKIP("a sanitizer owns free(): the watch cannot run");
        QWebSocketServer server(QStringLiteral("scripted"), QWebSocketServer::NonSecureMode);
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QList<QString> received;
        std::unique_ptr<QWebSocket> peer;
        connect(&server, &QWebSocketServer::newConnection, &server, [&] {
            // The pending socket is a child of the server. Because peer is declared after server,
            // it is destroyed first and leaves its parent, so the socket is not deleted twice.
            peer.reset(server.nextPendingConnection());
            connect(peer.get(), &QWebSocket::textMessageReceived, peer.get(),
                    [&](QString const& text) { received.append(text); });
        });

        QSettings settings;
        krv::CentralClient client(settings);
        QString error;
        client.key = krv::CentralIdentity::create(QStringLiteral("software"), error);
        QVERIFY2(client.key, qPrintable(error));
        client.controlSocket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(server.serverPort())));
        QTRY_COMPARE_WITH_TIMEOUT(client.controlSocket.state(), QAbstractSocket::ConnectedState, kWaitMs);
        // The state that a dialogue with the server would have built up is set by hand. The same
        // request id is passed to the payload step below.
        client.stopped = false;
        client.phase = QStringLiteral("hardware-collect");
        client.lastRequestId = QStringLiteral("r-1");
        // Makes a deep copy on purpose. Plain assignment would share kCode's buffer, and kCode's
        // reference would keep that block alive, so the watch could not see the client free it
        // with the code still inside.
        client.recoveryCode = QString(kCode.constData(), kCode.size());

        krv::test::FreedCopies freed;
        {
            // The inner block limits the watch to the send. The checks further down parse the
            // payload and free their own strings holding the code, which must not be counted. The
            // result is read into freed before the watch ends.
            krv::test::FreeWatch const watch(kCodeText);
            krv::SecretCopiesProbe::sendDevicePayload(client, client.lastRequestId);
            freed = watch.seen();
        }
        QCOMPARE(freed.utf16, 0);
        QCOMPARE(freed.latin1, 0);

        // And the code did go out, inside the payload.
        QJsonObject message;
        // Zero counts would also result if nothing had been sent, so the message itself is
        // awaited. The scan passes over messages of other types and leaves the match in message.
        QVERIFY(QTest::qWaitFor([&] {
            for (QString const& text : received) {
                message = QJsonDocument::fromJson(text.toUtf8()).object();
                if (message.value(QStringLiteral("type")).toString() == QLatin1String("device_begin"))
                    return true;
            }
            return false;
        }, kWaitMs));
        // The payload is a JSON object carried as Base64 text inside the outer JSON message, so it
        // takes two parses to reach the code.
        QJsonObject const payload =
            QJsonDocument::fromJson(QByteArray::fromBase64(message.value(QStringLiteral("payload")).toString().toLatin1()))
                .object();
        QCOMPARE(payload.value(QStringLiteral("recovery_code")).toString(), kCode);
        QCOMPARE(payload.value(QStringLiteral("platform")).toString(), QStringLiteral("windows"));
        client.stop();
    }
};

KRV_TEST_MAIN(RecoveryCodeCopiesTest)
#include "test_recovery_code_copies.moc"
