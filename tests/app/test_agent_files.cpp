// The agent's files as real processes find them: its data folder and the files in it are the
// user's alone after a run, whatever modes an earlier run left; a lock file that names no live
// agent (empty, other text, a finished process, a link, a pipe) is taken over, while one an
// agent holds, even before it has written its process id, keeps the next start out; and a
// runtime folder that is not the user's own is refused with a message that names it.
#include "central/central_client.h"
#include "tests/app/agent_support.h"

#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <cerrno>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using namespace krv::test;

namespace {

constexpr uid_t kNobody = 65534;
QString const kRuntimeRefusalStart = QStringLiteral("Агент не запущен: папка ");

mode_t modeOf(QString const& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode : 0;
}

bool setMode(QString const& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

bool writeFile(QString const& path, QByteArray const& content, mode_t mode)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return false;
    file.close();
    return setMode(path, mode);
}

QByteArray contentOf(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

QString userName()
{
    passwd const* entry = ::getpwuid(::geteuid());
    return entry != nullptr ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

// The hidden start of the host copy: it ends at once, quietly, when it finds the lock held.
QString hiddenAgent()
{
    return programFolder(QStringLiteral("alone-KorvaneHost"), QStringLiteral("KorvaneHost"), false) +
           QStringLiteral("/KorvaneHost");
}

// A process id no process has any more.
qint64 finishedProcess()
{
    QProcess process;
    process.start(QStringLiteral("true"), {});
    process.waitForFinished();
    return process.processId();
}

} // namespace

class AgentFilesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { qputenv(krv::CentralClient::kCentralUrlVariable, "wss://127.0.0.1:9/korvane/v1/control"); }
    void init()
    {
        QFile::remove(agentSocket());
        QFile::remove(lockPath());
        QDir().mkpath(QFileInfo(lockPath()).path());
    }

    void folderAndFilesArePrivate_data();
    void folderAndFilesArePrivate();
    void lockNamingNoAgentIsTakenOver_data();
    void lockNamingNoAgentIsTakenOver();
    void lockHeldBeforeItNamesItsAgentKeepsOthersOut();
    void runtimeFolderOfAnotherUserIsNamed();
    void runtimeFolderOpenToOthersIsNamed();
    void runtimeFolderMadeByTheAgent();
};

void AgentFilesTest::folderAndFilesArePrivate_data()
{
    QTest::addColumn<bool>("leftWide");
    QTest::newRow("made by the agent") << false;
    QTest::newRow("left readable by an earlier run") << true;
}

// After a real run the organisation's folder and the program's data folder are 0700, the lock
// file and the console log 0600, however wide an earlier run left them.
void AgentFilesTest::folderAndFilesArePrivate()
{
    QFETCH(bool, leftWide);
    QString const data = root() + (leftWide ? QStringLiteral("/data-wide") : QStringLiteral("/data-fresh"));
    QString const organisation = data + QStringLiteral("/brennholt");
    QString const folder = organisation + QStringLiteral("/Korvane");
    QString const lock = folder + QStringLiteral("/host-v1.lock");
    QString const console = folder + QStringLiteral("/console-state.log");
    QByteArray const earlier = "2026-01-01T00:00:00.000Z desktop=ordinary pending_before=0 pending_after=0 "
                               "secure_before=0 secure_after=0 input_before=0 input_after=0\n";
    if (leftWide) {
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(setMode(organisation, 0755));
        QVERIFY(setMode(folder, 0755));
        QVERIFY(writeFile(console, earlier, 0644));
        QVERIFY(writeFile(lock, QByteArray::number(finishedProcess()) + "\nKorvane\nhost\n", 0644));
    }
    RunningAgent agent(hiddenAgent(), {QStringLiteral("--agent")}, {QStringLiteral("XDG_DATA_HOME=") + data});
    QVERIFY(agent.answers());
    // The desktop watcher's first tick writes the console log.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(console).size() > (leftWide ? earlier.size() : 0), kStartWaitMs);
    QCOMPARE(modeOf(organisation) & 07777, mode_t(0700));
    QCOMPARE(modeOf(folder) & 07777, mode_t(0700));
    QCOMPARE(modeOf(lock) & 07777, mode_t(0600));
    QCOMPARE(modeOf(console) & 07777, mode_t(0600));
    QVERIFY(contentOf(lock).startsWith(QByteArray::number(agent.pid()) + '\n'));
}

void AgentFilesTest::lockNamingNoAgentIsTakenOver_data()
{
    QTest::addColumn<QString>("left");
    QTest::newRow("empty, as a power cut just after a start leaves it") << "empty";
    QTest::newRow("empty and a year old") << "old empty";
    QTest::newRow("other text") << "text";
    QTest::newRow("a finished process") << "finished";
    QTest::newRow("a live process that is no agent") << "live";
    QTest::newRow("a link to nowhere") << "dangling link";
    QTest::newRow("a link to another file") << "link";
    QTest::newRow("a named pipe") << "pipe";
}

// What is left at the lock's path names no live agent: the next start becomes the agent, with a
// lock file of its own that names it, and a link's target is neither followed nor touched.
void AgentFilesTest::lockNamingNoAgentIsTakenOver()
{
    QFETCH(QString, left);
    QString const path = lockPath();
    QByteArray const native = QFile::encodeName(path);
    QString const target = root() + QStringLiteral("/lock-target");
    QFile::remove(target);
    QByteArray const targetContent = "not the agent's\n";
    if (left == QLatin1String("empty") || left == QLatin1String("old empty")) {
        QVERIFY(writeFile(path, QByteArray(), 0644));
        if (left == QLatin1String("old empty")) {
            utimbuf const yearAgo{::time(nullptr) - 365 * 24 * 3600, ::time(nullptr) - 365 * 24 * 3600};
            QCOMPARE(::utime(native.constData(), &yearAgo), 0);
        }
    } else if (left == QLatin1String("text")) {
        QVERIFY(writeFile(path, "host-v1\nnot a process id\n", 0600));
    } else if (left == QLatin1String("finished")) {
        QVERIFY(writeFile(path, QByteArray::number(finishedProcess()) + "\nKorvaneHost\nhost\n", 0600));
    } else if (left == QLatin1String("live")) {
        QVERIFY(writeFile(path, QByteArray::number(QCoreApplication::applicationPid()) + "\n", 0600));
    } else if (left == QLatin1String("dangling link")) {
        QVERIFY(QFile::link(target, path));
    } else if (left == QLatin1String("link")) {
        QVERIFY(writeFile(target, targetContent, 0644));
        QVERIFY(QFile::link(target, path));
    } else {
        QCOMPARE(::mkfifo(native.constData(), 0600), 0);
    }

    RunningAgent agent(hiddenAgent(), {QStringLiteral("--agent")});
    QVERIFY(agent.answers());
    QCOMPARE(lockHolder(), agent.pid());
    QVERIFY(S_ISREG(modeOf(path)));
    QCOMPARE(modeOf(path) & 07777, mode_t(0600));
    if (left == QLatin1String("dangling link"))
        QVERIFY(!QFileInfo::exists(target));
    if (left == QLatin1String("link")) {
        QCOMPARE(contentOf(target), targetContent);
        QCOMPARE(modeOf(target) & 07777, mode_t(0644));
    }
}

// An agent holds its lock from the moment it has opened the file, before it has written its
// process id: a start that finds it then, however empty the file, does not take it.
void AgentFilesTest::lockHeldBeforeItNamesItsAgentKeepsOthersOut()
{
    QByteArray const native = QFile::encodeName(lockPath());
    int const held = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(held >= 0);
    QCOMPARE(::flock(held, LOCK_EX | LOCK_NB), 0);
    QCOMPARE(exitCodeOf(hiddenAgent(), {QStringLiteral("--agent")}), 0);
    QCOMPARE(contentOf(lockPath()), QByteArray());
    QVERIFY(!QFileInfo::exists(agentSocket()));

    // Once its holder has gone, the same file is the next agent's.
    ::close(held);
    RunningAgent agent(hiddenAgent(), {QStringLiteral("--agent")});
    QVERIFY(agent.answers());
    QCOMPARE(lockHolder(), agent.pid());
}

// Without XDG_RUNTIME_DIR the runtime folder is one under the temporary folder, which another
// local user created first: the agent does not use it, ends with code 6 and says why, naming
// it. A hidden start says so on its error output only.
void AgentFilesTest::runtimeFolderOfAnotherUserIsNamed()
{
    if (::geteuid() != 0)
        QSKIP("needs root to give a folder to another user");
    QString const temporary = root() + QStringLiteral("/tmp-foreign");
    QString const planted = temporary + QStringLiteral("/runtime-") + userName();
    QVERIFY(QDir().mkpath(planted));
    QVERIFY(setMode(planted, 0700));
    QCOMPARE(::chown(QFile::encodeName(planted).constData(), kNobody, kNobody), 0);

    RunningAgent agent(hiddenAgent(), {QStringLiteral("--agent")},
                       {QStringLiteral("XDG_RUNTIME_DIR="), QStringLiteral("TMPDIR=") + temporary});
    QCOMPARE(agent.finished(), 6);
    QString const said = QString::fromLocal8Bit(agent.errorOutput());
    QVERIFY2(said.contains(kRuntimeRefusalStart + planted + QLatin1Char(' ')), qPrintable(said));
    // The folder stays as it was: another user's, with nothing of the agent in it.
    struct stat info {};
    QCOMPARE(::lstat(QFile::encodeName(planted).constData(), &info), 0);
    QCOMPARE(info.st_uid, kNobody);
    QVERIFY(QDir(planted).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).isEmpty());
}

// The same for a folder of the user's own that others may enter: a shown start says it in a
// warning box, as its other failures do.
void AgentFilesTest::runtimeFolderOpenToOthersIsNamed()
{
    QString const temporary = root() + QStringLiteral("/tmp-open");
    QString const open = temporary + QStringLiteral("/runtime-") + userName();
    QVERIFY(QDir().mkpath(open));
    QVERIFY(setMode(open, 0755));
    QByteArray const runtime = qgetenv("XDG_RUNTIME_DIR");
    QByteArray const tmpdir = qgetenv("TMPDIR");
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", QFile::encodeName(temporary));
    Box box;
    readBoxWhenShown(box);
    QString const folder = programFolder(QStringLiteral("alone"), QStringLiteral("Korvane"), false);
    int const code = runAgentHere(folder + QStringLiteral("/Korvane"), {});
    qputenv("XDG_RUNTIME_DIR", runtime);
    if (tmpdir.isEmpty())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", tmpdir);
    QCOMPARE(code, 6);
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.title, QStringLiteral("Korvane"));
    QVERIFY2(box.text.startsWith(kRuntimeRefusalStart + open + QLatin1Char(' ')), qPrintable(box.text));
    QCOMPARE(box.buttons, 1);
    QVERIFY(box.parentless);
    QCOMPARE(modeOf(open) & 07777, mode_t(0755));
}

// A runtime folder the agent makes itself under the temporary folder is its user's own: there
// it listens.
void AgentFilesTest::runtimeFolderMadeByTheAgent()
{
    QString const temporary = root() + QStringLiteral("/tmp-fresh");
    QVERIFY(QDir().mkpath(temporary));
    QString const made = temporary + QStringLiteral("/runtime-") + userName();
    RunningAgent agent(hiddenAgent(), {QStringLiteral("--agent")},
                       {QStringLiteral("XDG_RUNTIME_DIR="), QStringLiteral("TMPDIR=") + temporary});
    QString const socket = made + QLatin1Char('/') + krv::activationServerName(QDir::homePath(), krv::kSeatSession);
    QVERIFY(agent.answers(socket));
    QCOMPARE(modeOf(made) & 07777, mode_t(0700));
    QVERIFY(!agent.errorOutput().contains(kRuntimeRefusalStart.toLocal8Bit()));
}

KRV_TEST_XVFB_MAIN(AgentFilesTest)
#include "test_agent_files.moc"
