// Shared by the tests that run the agent: copies of the program under its two names, the
// agent's socket and lock file, starts as child processes or in this test process, and the
// message box a start shows.
#pragma once

#include "app/activation_channel.h"
#include "app/central_window.h"
#include "app/windows_agent.h"
#include "platform/seat_session.h"
#include "tests/support/raw_unix_socket.h"
#include "tests/support/test_environment.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <functional>

namespace krv::test {

inline constexpr int kStartWaitMs = 60000;

inline QString root()
{
    return krv::test::TestEnvironment::root();
}

// A folder holding a copy of the program as `name`, and the host copy beside it when `host`.
inline QString programFolder(QString const& folder, QString const& name, bool host)
{
    QString const path = root() + QStringLiteral("/programs/") + folder;
    QDir().mkpath(path);
    QStringList names{name};
    if (host)
        names << QStringLiteral("KorvaneHost");
    for (QString const& file : names) {
        QString const target = path + QLatin1Char('/') + file;
        if (!QFileInfo::exists(target))
            QFile::copy(QStringLiteral(KRV_BINARY_DIR "/app/Korvane"), target);
        QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    return path;
}

// The socket of this user's agent in the seat's one session.
inline QString agentSocket()
{
    return krv::activationSocketPath(krv::activationServerName(QDir::homePath(), krv::kSeatSession));
}

inline QString lockPath()
{
    return qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/brennholt/Korvane/host-v1.lock");
}

inline QProcessEnvironment childEnvironment(QStringList const& extra = {})
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A server that never answers: the window's client just keeps trying.
    environment.insert(QStringLiteral("KORVANE_CENTRAL_URL"), QStringLiteral("wss://127.0.0.1:9/korvane/v1/control"));
    for (QString const& entry : extra) {
        qsizetype const equals = entry.indexOf(QLatin1Char('='));
        environment.insert(entry.left(equals), entry.mid(equals + 1));
    }
    return environment;
}

// Sends one raw request to the agent's socket on another thread; the answer bytes.
inline QByteArray rawRequest(QString const& path, QByteArray const& request = "S")
{
    return krv::test::onAnotherThread([&] { return krv::test::unixExchange(path, request).answer; });
}

// Waits until the agent answers "OK" on its socket.
inline bool agentAnswers()
{
    QDeadlineTimer const deadline(kStartWaitMs);
    while (!deadline.hasExpired()) {
        if (rawRequest(agentSocket()) == "OK")
            return true;
        QTest::qWait(100);
    }
    return false;
}

// The process id the lock file names.
inline qint64 lockHolder()
{
    QFile file(lockPath());
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    return file.readLine().trimmed().toLongLong();
}

inline bool processGone(qint64 pid)
{
    return ::kill(static_cast<pid_t>(pid), 0) != 0;
}

// Runs a start to its end; -1 when it did not end in time.
inline int exitCodeOf(QString const& program, QStringList const& arguments, QStringList const& extra = {})
{
    QProcess process;
    process.setProcessEnvironment(childEnvironment(extra));
    process.start(program, arguments);
    if (!process.waitForFinished(kStartWaitMs)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
}

// What the one message box of a start showed.
struct Box {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    int buttons = 0;
    bool parentless = false;
};

// Reads and closes the first modal message box that shows up.
inline void readBoxWhenShown(Box& box)
{
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, &box] {
        auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (shown == nullptr)
            return;
        box = {shown->icon(), shown->windowTitle(), shown->text(), int(shown->buttons().size()),
               shown->parent() == nullptr};
        shown->button(QMessageBox::Ok)->click();
        poll->deleteLater();
    });
    poll->start(20);
}

// Waits until the agent's event loop has served a connection: a garbage request is hung up on.
inline bool agentServed()
{
    QDeadlineTimer const deadline(kStartWaitMs);
    while (!deadline.hasExpired()) {
        if (QFileInfo::exists(agentSocket()) && rawRequest(agentSocket(), "X").isEmpty() &&
            QFileInfo::exists(agentSocket()))
            return true;
        QTest::qWait(100);
    }
    return false;
}

// An agent started as a child process, stopped when the test ends.
class RunningAgent {
public:
    RunningAgent(QString const& program, QStringList const& arguments, QStringList const& extra = {})
    {
        process_.setProcessEnvironment(childEnvironment(extra));
        process_.start(program, arguments);
    }
    ~RunningAgent() { stop(SIGTERM); }
    RunningAgent(RunningAgent const&) = delete;
    RunningAgent& operator=(RunningAgent const&) = delete;

    qint64 pid() const { return process_.processId(); }
    // Waits for the end; the exit code, or -1 when it did not end in time.
    int finished()
    {
        if (!process_.waitForFinished(kStartWaitMs))
            return -1;
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -2;
    }
    void stop(int signal)
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        ::kill(static_cast<pid_t>(process_.processId()), signal);
        process_.waitForFinished(kStartWaitMs);
    }
    // Waits until the agent answers "OK" on `socket`; false as soon as it has ended instead.
    bool answers(QString const& socket)
    {
        QDeadlineTimer const deadline(kStartWaitMs);
        while (!deadline.hasExpired() && process_.state() != QProcess::NotRunning) {
            if (rawRequest(socket) == "OK")
                return true;
            QTest::qWait(100);
        }
        return false;
    }
    bool answers() { return answers(agentSocket()); }
    // What the agent wrote on its error output so far.
    QByteArray errorOutput()
    {
        errors_ += process_.readAllStandardError();
        return errors_;
    }

private:
    QByteArray errors_;
    QProcess process_;
};

// Runs the agent start of `program` with `arguments` in this process. Once its event loop runs,
// `during` gets the main window (and may end the loop); a loop nobody ends is ended after the
// start wait, so that a failing test returns.
inline int runAgentHere(QString const& program, QStringList const& arguments,
                        std::function<void(krv::CentralWindow&)> during = {})
{
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &poll, [&poll, &during] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* window = dynamic_cast<krv::CentralWindow*>(widget)) {
                poll.stop();
                if (during)
                    during(*window);
                return;
            }
        }
    });
    poll.start(20);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &guard, [] { QCoreApplication::exit(-1); });
    guard.start(kStartWaitMs);
    return krv::runAgent(*qApp, program, arguments);
}

} // namespace krv::test
