#include "tests/e2e/peer_process.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTest>

namespace krv::test {

PeerProcess::PeerProcess(QString home, QString const& name, QString const& display, PeerLaunch const& launch)
    : home_(std::move(home))
{
    QDir().mkpath(home_);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home_);
    for (char const* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        env.remove(QLatin1String(variable));
    QString const runtime = home_ + QStringLiteral("/runtime");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    for (auto const& [variable, value] : launch.environment)
        env.insert(variable, value);
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList command = launch.wrapper;
    command << QStringLiteral(KRV_BINARY_DIR "/tests/korvane_central_peer") << QStringLiteral("--system-uuid")
            << name + QStringLiteral("-e2e-uuid");
    process_.start(command.takeFirst(), command);
}

PeerProcess::~PeerProcess()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.write("quit\n");
    if (!process_.waitForFinished(10000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

QString PeerProcess::command(QString const& line, int waitMs)
{
    process_.write(line.toUtf8() + '\n');
    return nextLine(waitMs);
}

QString PeerProcess::nextLine(int waitMs)
{
    QString answer; // stays empty on time-out
    static_cast<void>(QTest::qWaitFor(
        [&] {
            output_ += process_.readAllStandardOutput();
            qsizetype const end = output_.indexOf('\n');
            if (end < 0)
                return false;
            answer = QString::fromUtf8(output_.left(end));
            output_.remove(0, end + 1);
            return true;
        },
        waitMs));
    return answer;
}

QStringList PeerProcess::takeLines()
{
    output_ += process_.readAllStandardOutput();
    QStringList lines;
    qsizetype end;
    while ((end = output_.indexOf('\n')) >= 0) {
        lines.append(QString::fromUtf8(output_.left(end)));
        output_.remove(0, end + 1);
    }
    return lines;
}

QString PeerProcess::dataFolder() const
{
    return home_ + QStringLiteral("/.local/share/brennholt/Korvane");
}

QByteArray PeerProcess::log(char const* name) const
{
    QFile file(dataFolder() + QLatin1Char('/') + QLatin1String(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace krv::test
