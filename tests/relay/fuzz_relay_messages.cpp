// Drives the local relay's message handling with arbitrary texts from three connections, the
// clock and the sweep in between; after every step the relay's tables must stay consistent.
// Input: records of one byte (connection in the low two bits, the step in the next two: text,
// clock advance, sweep), a length byte and that many bytes of UTF-8 text.
#include "core/settings_names.h"
#include "relay/relay.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QWebSocket>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

constexpr int kConnections = 3;
// The store of port 0, which no real relay uses; nothing listens.
constexpr quint16 kStorePort = 0;

QString g_folder;

void removeFolder() { QDir(g_folder).removeRecursively(); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // The relay's device-ID store goes to a private folder, never the user's settings.
    QByteArray folder = QDir::tempPath().toLocal8Bit() + "/korvane-fuzz-relay-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr)
        std::abort();
    g_folder = QString::fromLocal8Bit(folder);
    ::setenv("XDG_CONFIG_HOME", folder.constData(), 1);
    std::atexit(removeFolder);
    static QCoreApplication app(*argc, *argv);
    qInstallMessageHandler([](QtMsgType, QMessageLogContext const&, QString const&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    QSettings(QLatin1String(krv::kSettingsOrganization), QStringLiteral("KorvaneRelay-%1").arg(kStorePort)).clear();
    qint64 now = 0;
    auto relay = std::make_unique<krv::Relay>(kStorePort);
    relay->setClockForTesting([&now] { return now; });
    QWebSocket* sockets[kConnections];
    for (QWebSocket*& socket : sockets) {
        socket = new QWebSocket;
        relay->admitForTesting(socket);
    }
    size_t at = 0;
    while (at + 2 <= size) {
        uint8_t const head = data[at];
        size_t const length = std::min<size_t>(data[at + 1], size - at - 2);
        QWebSocket* socket = sockets[(head & 0x3) % kConnections];
        QByteArray const payload(reinterpret_cast<char const*>(data + at + 2), qsizetype(length));
        at += 2 + length;
        switch ((head >> 2) & 0x3) {
        case 0:
        case 3:
            relay->receive(socket, QString::fromUtf8(payload));
            break;
        case 1:
            now += qint64(length) * 250;  // up to about 64 s per step
            break;
        case 2:
            relay->sweepForTesting();
            break;
        }
        if (!relay->invariantsHoldForTesting())
            std::abort();
    }
    return 0;
}
