// The single-instance activation channel: the "S" / "OK" exchange with a client on another
// thread, hostile raw clients refused without an answer, the socket's place and mode, and
// sockets another user put in its place.
#include "app/activation_channel.h"
#include "platform/socket_owner.h"
#include "tests/support/raw_unix_socket.h"
#include "tests/support/test_environment.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <future>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using krv::test::UnixExchange;
using krv::test::onAnotherThread;
using krv::test::unixAddressOf;
using krv::test::unixExchange;

namespace {

// Runs the activation server on the test's own thread and lets real clients, raw sockets and a
// forked child of another user connect to it. Helper clients run on a second thread because the
// server answers through this thread's event loop. Each test then compares what the client saw
// with how often the activation callback ran. All tests share one socket path, which is removed
// after each of them, so they cannot overlap. The ownership cases put a socket or file at that
// path first and then start the agent; those that need another user are skipped without root.
constexpr uid_t kNobody = 65534;
QString const kName = QStringLiteral("Korvane-ui-v1-test-1");

// A socket listening at `path`, as another program would leave it; its descriptor, or -1.
int plantSocket(QString const& path)
{
    // The caller owns the descriptor. Closing it ends the listening but leaves the socket file in
    // the folder, which the test of a killed agent relies on.
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un const address = unixAddressOf(path);
    // Binding creates the file and fails if anything already exists at the path, so the path has
    // to be free beforehand.
    if (::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

class ActivationChannelTest : public QObject {
    Q_OBJECT

private:
    static QString socketPath() { return krv::activationSocketPath(kName); }

    // A server whose activation answers `answer` and counts its calls.
    struct Agent {
        QLocalServer server;
        // Accepted connections become children of this object, which lets a test see when the last
        // one is gone.
        QObject window;
        std::atomic<int> activations{0};
        // Read at each activation, so a test can change the agent's answer while it is listening.
        bool answer = true;
        bool listening = false;
        Agent()
        {
            // Listening may be refused, for instance when a foreign socket holds the path. The
            // result is kept in a field because a constructor cannot return it, and each test
            // checks it first.
            listening = krv::listenActivation(server, kName, &window, [this] {
                ++activations;
                return answer;
            });
        }
    };

private Q_SLOTS:
    // Qt Test calls this after each test function and each data row. It clears planted sockets and
    // files that no server removes, which would otherwise decide the next test.
    void cleanup() { QFile::remove(krv::activationSocketPath(kName)); }

    void serverName();
    void exchangeWithClientOnAnotherThread();
    void socketInTheRuntimeFolderForTheOwnerOnly();
    void hostileClients_data();
    void hostileClients();
    void anotherUserCannotConnect();
    void socketOfAnotherUserRefused();
    void socketLeftByAKilledAgentReplaced();
    void privateFolders();
};

// Client and agent work out the name separately, so it must come out the same in both. The fixed
// strings pin it: letter case in the folder makes no difference, the number is appended as it is,
// and 7 and 8 give different names. One folder has a non-ASCII letter.
void ActivationChannelTest::serverName()
{
    QString const expected = QStringLiteral("Korvane-ui-v1-719c231b4611446c0366cb59-7");
    QCOMPARE(krv::activationServerName(QStringLiteral("/home/anna"), 7), expected);
    QCOMPARE(krv::activationServerName(QStringLiteral("/HOME/Anna"), 7), expected);
    QCOMPARE(krv::activationServerName(QStringLiteral("/home/ÄNNA"), 12),
             QStringLiteral("Korvane-ui-v1-c006291cec61fa9d0c050e34-12"));
    QVERIFY(krv::activationServerName(QStringLiteral("/home/anna"), 8) != expected);
}

void ActivationChannelTest::exchangeWithClientOnAnotherThread()
{
    Agent agent;
    QVERIFY(agent.listening);
    // The client waits for its answer, so running it on this thread would keep the server from
    // ever reading the request.
    QVERIFY(onAnotherThread([] { return krv::requestActivation(kName); }));
    QCOMPARE(agent.activations.load(), 1);

    // An agent whose desktop is not the ordinary one answers nothing.
    agent.answer = false;
    QVERIFY(!onAnotherThread([] { return krv::requestActivation(kName); }));
    // The count rises from 1 to 2 although the client failed: the request did arrive, and it was
    // the callback's false that withheld the "OK".
    QCOMPARE(agent.activations.load(), 2);

    // Every accepted socket belongs to the window and goes away once it hung up.
    QTRY_VERIFY_WITH_TIMEOUT(agent.window.findChildren<QLocalSocket*>().isEmpty(), 20000);

    // With nobody listening the client fails.
    agent.server.close();
    QVERIFY(!onAnotherThread([] { return krv::requestActivation(kName); }));
}

void ActivationChannelTest::socketInTheRuntimeFolderForTheOwnerOnly()
{
    Agent agent;
    QVERIFY(agent.listening);
    QString const path = socketPath();
    // Compares absolute paths, so a different spelling of the runtime folder, such as a trailing
    // slash, does not matter.
    QCOMPARE(QFileInfo(path).absolutePath(), QDir(qEnvironmentVariable("XDG_RUNTIME_DIR")).absolutePath());
    QVERIFY(QFileInfo(path).absolutePath() != QDir::tempPath());
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link leading to a socket would not pass the
    // next check.
    QCOMPARE(::lstat(QFile::encodeName(path).constData(), &info), 0);
    QVERIFY(S_ISSOCK(info.st_mode));
    // The mask drops the file type bits. 0600 leaves read and write to the owner alone, and Linux
    // wants write permission on a socket file to connect to it.
    QCOMPARE(info.st_mode & 0777, mode_t(0600));
    QCOMPARE(info.st_uid, ::geteuid());
}

void ActivationChannelTest::hostileClients_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("activates");
    QTest::addColumn<QByteArray>("answer");

    QTest::newRow("the request") << QByteArray("S") << true << QByteArray("OK");
    // Begins with a valid request, so a server that looked only at the first byte would activate
    // here.
    QTest::newRow("two requests in one write") << QByteArray("SS") << false << QByteArray();
    QTest::newRow("a wrong byte") << QByteArray("s") << false << QByteArray();
    // The length is given because the data starts with a zero byte. Without it the array would end
    // there and this row would be the same as the silent one.
    QTest::newRow("garbage") << QByteArray("\x00\xff GET / HTTP/1.1\r\n", 19) << false << QByteArray();
    // One mebibyte of the valid byte: the server has to refuse by length and still end the
    // connection.
    QTest::newRow("oversize") << QByteArray(1 << 20, 'S') << false << QByteArray();
    // Nothing sent: the server hangs up after its second.
    QTest::newRow("silent") << QByteArray() << false << QByteArray();
}

void ActivationChannelTest::hostileClients()
{
    QFETCH(QByteArray, payload);
    QFETCH(bool, activates);
    QFETCH(QByteArray, answer);
    Agent agent;
    QVERIFY(agent.listening);
    QString const path = socketPath();
    // The raw exchange reports connecting, hanging up and the answer separately, so a refused
    // connection cannot pass for a request that was turned down.
    UnixExchange const seen = onAnotherThread([&] { return unixExchange(path, payload); });
    QVERIFY(seen.connected);
    QVERIFY2(seen.hungUp, "the server must end every connection itself");
    QCOMPARE(seen.answer, answer);
    // Read before the proper request below, which raises the count by one itself.
    QCOMPARE(agent.activations.load(), activates ? 1 : 0);
    // The agent still serves a proper request afterwards.
    QVERIFY(onAnotherThread([] { return krv::requestActivation(kName); }));
}

void ActivationChannelTest::anotherUserCannotConnect()
{
    if (::geteuid() != 0)
        QSKIP("needs root to act as another user");
    Agent agent;
    QVERIFY(agent.listening);
    // Built before the fork, because the child may not allocate memory or use Qt.
    sockaddr_un const address = unixAddressOf(socketPath());
    pid_t const child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls here: become nobody and try to connect.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(2);
        int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // errno is read only if connect failed, straight after the call. EACCES means that
        // permission was missing; another error, such as no listener, would not prove the point
        // and counts as a failure.
        bool const refused = ::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0 &&
                             errno == EACCES;
        ::_exit(refused ? 0 : 1);
    }
    QVERIFY(child > 0);
    int status = 0;
    // Blocking here does no harm: the kernel accepts or refuses a local connection without the
    // server's event loop.
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    // The child ends with 0 when it was refused for lack of permission, 1 when it connected or
    // failed otherwise, and 2 when it could not become the other user.
    QCOMPARE(WEXITSTATUS(status), 0);
    QCOMPARE(agent.activations.load(), 0);
}

void ActivationChannelTest::socketOfAnotherUserRefused()
{
    if (::geteuid() != 0)
        QSKIP("needs root to give a socket to another user");
    QString const path = socketPath();
    int const planted = plantSocket(path);
    QVERIFY(planted >= 0);
    // The socket keeps listening after the change of owner, and root could connect to it, so the
    // refusals below come from the owner check and not from file permissions.
    QCOMPARE(::lchown(QFile::encodeName(path).constData(), kNobody, kNobody), 0);

    // The second start does not speak to it: nothing connects to the planted socket.
    QVERIFY(!krv::requestActivation(kName));
    ::fcntl(planted, F_SETFL, O_NONBLOCK);
    // Non-blocking mode turns an empty queue into EAGAIN, where a blocking accept would hang the
    // test. The empty queue shows that the client gave up before connecting.
    QCOMPARE(::accept(planted, nullptr, nullptr), -1);
    QCOMPARE(errno, EAGAIN);

    // The agent neither replaces it nor listens.
    Agent agent;
    QVERIFY(!agent.listening);
    // The refusal must also leave the foreign socket where it is.
    QVERIFY(krv::pathExists(path));
    ::close(planted);

    // Nor does it take a plain file in the socket's place.
    QFile::remove(path);
    // This file belongs to the current user, so the agent has to refuse it for its type and not
    // for its owner.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    Agent second;
    QVERIFY(!second.listening);
}

void ActivationChannelTest::socketLeftByAKilledAgentReplaced()
{
    int const planted = plantSocket(socketPath());
    QVERIFY(planted >= 0);
    ::close(planted);
    // The leftover passes the owner check, so the client's failure that follows comes from nobody
    // listening.
    QVERIFY(krv::socketOwnedByCurrentUser(socketPath()));
    QVERIFY(!krv::requestActivation(kName));
    Agent agent;
    // The old file has to be removed first, since binding to an existing path fails.
    QVERIFY(agent.listening);
    QVERIFY(onAnotherThread([] { return krv::requestActivation(kName); }));
}

void ActivationChannelTest::privateFolders()
{
    QString const base = krv::test::TestEnvironment::root() + QStringLiteral("/folders");
    QVERIFY(QDir().mkpath(base + QStringLiteral("/private")));
    QVERIFY(QDir().mkpath(base + QStringLiteral("/open")));
    QVERIFY(QDir().mkpath(base + QStringLiteral("/foreign")));
    // The modes are set explicitly because those given by mkpath depend on the process's umask.
    QCOMPARE(::chmod(QFile::encodeName(base + QStringLiteral("/private")).constData(), 0700), 0);
    QCOMPARE(::chmod(QFile::encodeName(base + QStringLiteral("/open")).constData(), 0755), 0);
    QCOMPARE(::chmod(QFile::encodeName(base + QStringLiteral("/foreign")).constData(), 0700), 0);
    QVERIFY(QFile::link(base + QStringLiteral("/private"), base + QStringLiteral("/link")));
    QVERIFY(krv::folderPrivateToCurrentUser(base + QStringLiteral("/private")));
    QVERIFY(!krv::folderPrivateToCurrentUser(base + QStringLiteral("/open")));
    // The link's target passed just above, so it is the link itself that is refused.
    QVERIFY(!krv::folderPrivateToCurrentUser(base + QStringLiteral("/link")));
    QVERIFY(!krv::folderPrivateToCurrentUser(base + QStringLiteral("/missing")));
    QVERIFY(!krv::folderPrivateToCurrentUser(QString()));
    if (::geteuid() == 0) {
        // The folder keeps mode 0700, leaving the owner as the only difference from the accepted
        // one. Giving a folder away needs root, so other users skip this part.
        QCOMPARE(::chown(QFile::encodeName(base + QStringLiteral("/foreign")).constData(), kNobody, kNobody), 0);
        QVERIFY(!krv::folderPrivateToCurrentUser(base + QStringLiteral("/foreign")));
    }
}

KRV_TEST_MAIN(ActivationChannelTest)
#include "test_activation_channel.moc"
