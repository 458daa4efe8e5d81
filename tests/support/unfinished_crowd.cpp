#include "tests/support/unfinished_crowd.h"

namespace krv::test {

UnfinishedCrowd::UnfinishedCrowd(quint16 port, UnfinishedConnections::Stage stage, QString const& caFile,
                                 int firstAddress, int addresses, int perAddress)
{
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral(KRV_UNFINISHED_CROWD_PROGRAM),
                   {QString::number(port),
                    stage == UnfinishedConnections::Stage::Tls ? QStringLiteral("tls") : QStringLiteral("tcp"), caFile,
                    QString::number(firstAddress), QString::number(addresses), QString::number(perAddress)});
}

UnfinishedCrowd::~UnfinishedCrowd()
{
    process_.kill();
    process_.waitForFinished();
}

void UnfinishedCrowd::readReports()
{
    while (process_.canReadLine()) {
        QList<QByteArray> const words = process_.readLine().trimmed().split(' ');
        if (words.size() == 4 && words.at(0) == "held" && words.at(2) == "ended") {
            held_ = words.at(1).toInt();
            ended_ = words.at(3).toInt();
        }
    }
}

int UnfinishedCrowd::held()
{
    readReports();
    return held_;
}

int UnfinishedCrowd::ended()
{
    readReports();
    return ended_;
}

} // namespace krv::test
