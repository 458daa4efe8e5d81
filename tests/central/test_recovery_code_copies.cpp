// The recovery code in the enrollment payload: no memory block the client frees while building
// and sending "device_begin" still holds the code. The test watches every free() of the process
// for the code's bytes (Latin-1 and UTF-16), so it runs only where no sanitizer owns free().
#include "central/central_client.h"
#include "security/central_identity.h"
#include "tests/support/test_environment.h"

#include <QJsonDocument>
#include <QSettings>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

#include <atomic>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KRV_WATCH_FREE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KRV_WATCH_FREE 0
#endif
#endif
#ifndef KRV_WATCH_FREE
#define KRV_WATCH_FREE 1
#endif

#if KRV_WATCH_FREE
#include <malloc.h>

namespace {

constexpr int kWaitMs = 10000;
QString const kCode = QStringLiteral("Rc0dE-ofForty_three-characters-0123456789ab");

// What free() looks for, and how many freed blocks held it.
std::atomic<bool> g_watching{false};
char g_latin1[64];
char16_t g_utf16[64];
std::size_t g_length = 0;
std::atomic<int> g_unwiped{0};

void watch(QString const& secret)
{
    g_length = std::size_t(secret.size());
    for (std::size_t i = 0; i < g_length; ++i) {
        g_latin1[i] = char(secret.at(qsizetype(i)).unicode());
        g_utf16[i] = secret.at(qsizetype(i)).unicode();
    }
    g_unwiped = 0;
    g_watching = true;
}

} // namespace

extern "C" void __libc_free(void* block);

extern "C" void free(void* block) noexcept
{
    if (block != nullptr && g_watching) {
        std::size_t const size = malloc_usable_size(block);
        if (memmem(block, size, g_latin1, g_length) != nullptr ||
            memmem(block, size, g_utf16, g_length * sizeof(char16_t)) != nullptr)
            ++g_unwiped;
    }
    __libc_free(block);
}
#endif // KRV_WATCH_FREE

#if KRV_WATCH_FREE
namespace krv {

struct SecretCopiesProbe {
    static void sendDevicePayload(CentralClient& client, QString const& requestId)
    {
        client.continueDeviceFirst(QJsonObject{{QStringLiteral("cpu"), QJsonArray{QStringLiteral("c")}}}, false,
                                   requestId);
    }
};

} // namespace krv
#endif

class RecoveryCodeCopiesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void enrollmentPayloadLeavesNoCopy()
    {
#if !KRV_WATCH_FREE
        QSKIP("a sanitizer owns free(): the watch cannot run");
#else
        QWebSocketServer server(QStringLiteral("scripted"), QWebSocketServer::NonSecureMode);
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QList<QString> received;
        std::unique_ptr<QWebSocket> peer;
        connect(&server, &QWebSocketServer::newConnection, &server, [&] {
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
        client.stopped = false;
        client.phase = QStringLiteral("hardware-collect");
        client.lastRequestId = QStringLiteral("r-1");
        client.recoveryCode = QString(kCode.constData(), kCode.size());

        watch(kCode);
        krv::SecretCopiesProbe::sendDevicePayload(client, client.lastRequestId);
        g_watching = false;
        QCOMPARE(g_unwiped.load(), 0);

        // And the code did go out, inside the payload.
        QJsonObject message;
        QVERIFY(QTest::qWaitFor([&] {
            for (QString const& text : received) {
                message = QJsonDocument::fromJson(text.toUtf8()).object();
                if (message.value(QStringLiteral("type")).toString() == QLatin1String("device_begin"))
                    return true;
            }
            return false;
        }, kWaitMs));
        QJsonObject const payload =
            QJsonDocument::fromJson(QByteArray::fromBase64(message.value(QStringLiteral("payload")).toString().toLatin1()))
                .object();
        QCOMPARE(payload.value(QStringLiteral("recovery_code")).toString(), kCode);
        QCOMPARE(payload.value(QStringLiteral("platform")).toString(), QStringLiteral("windows"));
        client.stop();
#endif
    }
};

KRV_TEST_MAIN(RecoveryCodeCopiesTest)
#include "test_recovery_code_copies.moc"
