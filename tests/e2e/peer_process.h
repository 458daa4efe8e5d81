// A desktop program in central mode under remote control (tests/e2e/central_peer.cpp), started
// with a HOME of its own on a given X display (a private one from tests/support/xvfb_server.h).
// Used by the end-to-end tests and the session benchmark.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace krv::test {

// How a peer program is started beyond its HOME and display.
struct PeerLaunch {
    // A command line prefix the program runs under (another network namespace's, for one).
    QStringList wrapper;
    // Environment settings of its own, such as the server to use and the CA to trust.
    QList<QPair<QString, QString>> environment;
};

class PeerProcess {
public:
    static constexpr int kWaitMs = 90000;

    // `home` is made if missing; `name` gives the program a hardware identity of its own.
    PeerProcess(QString home, QString const& name, QString const& display, PeerLaunch const& launch = {});
    ~PeerProcess();
    PeerProcess(PeerProcess const&) = delete;
    PeerProcess& operator=(PeerProcess const&) = delete;

    // Sends one command and waits for its answer line; the answer, or "" on time-out.
    QString command(QString const& line, int waitMs = kWaitMs + 5000);
    // The next line the program prints, or "" after `waitMs`.
    QString nextLine(int waitMs);
    // The complete lines printed since the last call, without waiting.
    QStringList takeLines();
    // One of the program's diagnostics logs ("session-state.log", "console-state.log").
    QByteArray log(char const* name) const;
    // The program's data folder, where the logs lie.
    QString dataFolder() const;
    qint64 processId() const { return process_.processId(); }
    QString const& home() const { return home_; }

private:
    QString home_;
    QProcess process_;
    QByteArray output_;
};

} // namespace krv::test
