#include "tests/support/unfinished_connections.h"

#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <vector>

namespace krv::test {

QList<QHostAddress> loopbackAddresses(int first, int count)
{
    QList<QHostAddress> addresses;
    for (int i = 0; i < count; ++i)
        addresses.append(QHostAddress(QStringLiteral("127.0.0.%1").arg(first + i)));
    return addresses;
}

struct UnfinishedConnections::State {
    quint16 port = 0;
    Stage stage = Stage::Tcp;
    QSslConfiguration tls;
    // Parent of every socket and context of every reopening, so that nothing reopens once it goes.
    QObject owner;
    struct Place {
        QHostAddress source;
        QPointer<QSslSocket> socket;
    };
    std::vector<Place> places;
    int ended = 0;

    void open(size_t index)
    {
        Place& place = places[index];
        auto* socket = new QSslSocket(&owner);
        place.socket = socket;
        // The server ends the connection, or the connection attempt fails: open another at once.
        QObject::connect(socket, &QAbstractSocket::stateChanged, &owner,
                         [this, socket, index](QAbstractSocket::SocketState now) {
                             if (now != QAbstractSocket::UnconnectedState)
                                 return;
                             ++ended;
                             socket->deleteLater();
                             QTimer::singleShot(0, &owner, [this, index] { open(index); });
                         });
        if (!socket->bind(place.source)) {
            socket->deleteLater();
            QTimer::singleShot(0, &owner, [this, index] { open(index); });
            return;
        }
        if (stage == Stage::Tcp) {
            socket->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
            return;
        }
        socket->setSslConfiguration(tls);
        socket->setPeerVerifyName(QStringLiteral("127.0.0.1"));
        socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    }
};

UnfinishedConnections::UnfinishedConnections(quint16 port, Stage stage, QString const& caFile,
                                             QList<QHostAddress> const& sources, int perAddress)
    : state_(std::make_unique<State>())
{
    state_->port = port;
    state_->stage = stage;
    state_->tls = QSslConfiguration::defaultConfiguration();
    state_->tls.setCaCertificates(QSslCertificate::fromPath(caFile));
    state_->tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    for (QHostAddress const& source : sources) {
        for (int i = 0; i < perAddress; ++i)
            state_->places.push_back({source, nullptr});
    }
    for (size_t i = 0; i < state_->places.size(); ++i)
        state_->open(i);
}

UnfinishedConnections::~UnfinishedConnections()
{
    for (State::Place& place : state_->places) {
        if (place.socket != nullptr) {
            QObject::disconnect(place.socket, nullptr, &state_->owner, nullptr);
            place.socket->abort();
        }
    }
}

int UnfinishedConnections::held() const
{
    int count = 0;
    for (State::Place const& place : state_->places) {
        QSslSocket const* socket = place.socket;
        if (socket != nullptr && socket->state() == QAbstractSocket::ConnectedState &&
            (state_->stage == Stage::Tcp || socket->isEncrypted()))
            ++count;
    }
    return count;
}

int UnfinishedConnections::ended() const
{
    return state_->ended;
}

} // namespace krv::test
