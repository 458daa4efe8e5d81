#include "security/machine_ipc.h"

#include "tests/fakes/fake_machine_service.h"
#include "tests/support/test_environment.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using krv::LocalPipe;
using krv::Status;
using krv::test::FakeMachineService;
using krv::test::ScriptedLocalPipe;
namespace machineipc = krv::machineipc;
namespace status = krv::status;

namespace {

constexpr char kDeviceId[] = "123456789";
// Generous ceiling for "not much later than the budget" on a loaded machine.
constexpr qint64 kLateMarginMs = 2500;

std::string request() { return std::string("inspect|") + kDeviceId; }

QByteArray validReply() { return QByteArray("public=") + QByteArray(182, 'a'); }

std::string bytes(QByteArray const& data) { return data.toStdString(); }

FakeMachineService::Script answering(QByteArray const& reply)
{
    FakeMachineService::Script script;
    script.reply = reply;
    return script;
}

} // namespace

class MachineIpcTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void pipeNameOfDevice();
    void refusesBadDeviceIds_data();
    void refusesBadDeviceIds();
    void exchangesWithService();
    void transferLimits_data();
    void transferLimits();
    void waitsForLateService();
    void givesUpWithoutService();
    void retriesEvery25msForTheBudget_data();
    void retriesEvery25msForTheBudget();
    void openFailures_data();
    void openFailures();
    void onlyRootStandsForLocalSystemByDefault();
    void untrustedPipeGetsNothing_data();
    void untrustedPipeGetsNothing();
    void serviceClosingBeforeAcknowledgement();
    void silentServiceIsCancelled();
    void transferFailures_data();
    void transferFailures();

private:
    QTemporaryDir folder_{QStringLiteral("/tmp/krv-pipe-XXXXXX")};
};

void MachineIpcTest::init()
{
    QVERIFY(folder_.isValid());
    LocalPipe::setFolder(folder_.path());
    // The service runs as this test; it stands in for LocalSystem.
    LocalPipe::setLocalSystemUidForTesting(static_cast<std::uint32_t>(getuid()));
}

void MachineIpcTest::cleanup()
{
    LocalPipe::setLocalSystemUidForTesting(LocalPipe::kLocalSystemUid);
    LocalPipe::setFolder(QString());
}

void MachineIpcTest::pipeNameOfDevice()
{
    QCOMPARE(machineipc::pipeName(kDeviceId), QStringLiteral("\\\\.\\pipe\\Korvane.machine.inspect.v1.123456789"));
}

void MachineIpcTest::refusesBadDeviceIds_data()
{
    QTest::addColumn<QByteArray>("deviceId");
    QTest::newRow("all zeros") << QByteArray("000000000");
    QTest::newRow("eight digits") << QByteArray("12345678");
    QTest::newRow("ten digits") << QByteArray("1234567890");
    QTest::newRow("letter") << QByteArray("12345678a");
    QTest::newRow("trailing newline") << QByteArray("123456789\n");
    QTest::newRow("path separator") << QByteArray("12345/789");
    QTest::newRow("empty") << QByteArray();
}

void MachineIpcTest::refusesBadDeviceIds()
{
    QFETCH(QByteArray, deviceId);
    ScriptedLocalPipe pipes;
    QVERIFY(machineipc::exchange(bytes(deviceId), request()).empty());
    QCOMPARE(pipes.calls(ScriptedLocalPipe::Open), 0);
}

void MachineIpcTest::exchangesWithService()
{
    FakeMachineService service(kDeviceId, answering(validReply()));
    QVERIFY(service.start());
    ScriptedLocalPipe pipes;

    // Fixture mode has no service and touches no pipe.
    QVERIFY(machineipc::exchange(kDeviceId, true, request()).empty());
    QCOMPARE(pipes.calls(ScriptedLocalPipe::Open), 0);

    QCOMPARE(machineipc::exchange(kDeviceId, false, request()), bytes(validReply()));
    QVERIFY(service.waitForEndedConnections(1));
    QCOMPARE(service.received(), (QList<QByteArray>{QByteArray::fromStdString(request()), "ok"}));
    QCOMPARE(pipes.calls(ScriptedLocalPipe::Close), 1);
    QCOMPARE(pipes.calls(ScriptedLocalPipe::CloseEvent), pipes.calls(ScriptedLocalPipe::CreateEvent));
}

void MachineIpcTest::transferLimits_data()
{
    QTest::addColumn<int>("requestBytes");
    QTest::addColumn<int>("replyBytes");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<int>("messagesSeen");

    QTest::newRow("request 128") << 128 << 200 << true << 2;
    QTest::newRow("request 129, nothing written") << 129 << 200 << false << 0;
    QTest::newRow("reply 256") << 17 << 256 << true << 2;
    QTest::newRow("reply 257, no acknowledgement") << 17 << 257 << false << 1;
    QTest::newRow("empty reply") << 17 << 0 << false << 2;
}

void MachineIpcTest::transferLimits()
{
    QFETCH(int, requestBytes);
    QFETCH(int, replyBytes);
    QFETCH(bool, answered);
    QFETCH(int, messagesSeen);

    QByteArray reply(replyBytes, 'r');
    if (!reply.isEmpty())
        reply.back() = 'z';
    FakeMachineService service(kDeviceId, answering(reply));
    QVERIFY(service.start());

    std::string const sent(static_cast<std::size_t>(requestBytes), 'q');
    std::string const result = machineipc::exchange(kDeviceId, sent);
    QCOMPARE(result, answered ? bytes(reply) : std::string());
    QVERIFY(service.waitForEndedConnections(1));
    QList<QByteArray> const seen = service.received();
    QCOMPARE(seen.size(), messagesSeen);
    if (messagesSeen > 0)
        QCOMPARE(seen.front(), QByteArray::fromStdString(sent));
    if (messagesSeen > 1)
        QCOMPARE(seen.back(), QByteArray("ok"));
}

void MachineIpcTest::waitsForLateService()
{
    FakeMachineService::Script script = answering(validReply());
    script.listenDelayMs = 500;
    FakeMachineService service(kDeviceId, script);
    QVERIFY(service.start());
    ScriptedLocalPipe pipes;

    QCOMPARE(machineipc::exchange(kDeviceId, request()), bytes(validReply()));
    QVERIFY(pipes.calls(ScriptedLocalPipe::Open) > 1);
}

void MachineIpcTest::givesUpWithoutService()
{
    QElapsedTimer clock;
    clock.start();
    QVERIFY(machineipc::exchange(kDeviceId, request()).empty());
    qint64 const elapsed = clock.elapsed();
    QVERIFY2(elapsed >= qint64(machineipc::kConnectBudgetMs), qPrintable(QString::number(elapsed)));
    QVERIFY2(elapsed < qint64(machineipc::kConnectBudgetMs) + kLateMarginMs, qPrintable(QString::number(elapsed)));
}

void MachineIpcTest::retriesEvery25msForTheBudget_data()
{
    QTest::addColumn<bool>("staleSocket");
    QTest::newRow("no socket file") << false;
    QTest::newRow("socket file nobody listens on") << true;
}

void MachineIpcTest::retriesEvery25msForTheBudget()
{
    QFETCH(bool, staleSocket);
    FakeMachineService::Script script;
    script.neverListen = true;
    std::unique_ptr<FakeMachineService> service;
    if (staleSocket) {
        service = std::make_unique<FakeMachineService>(kDeviceId, script);
        QVERIFY(service->start());
        QTRY_VERIFY(QFile::exists(folder_.filePath(QStringLiteral("Korvane.machine.inspect.v1.123456789"))));
    }
    ScriptedLocalPipe pipes;
    pipes.useVirtualClock();
    std::uint64_t const start = pipes.virtualNow();

    QVERIFY(machineipc::exchange(kDeviceId, request()).empty());
    std::vector<std::uint64_t> const& ticks = pipes.openTicks();
    QCOMPARE(ticks.size(), std::size_t(machineipc::kConnectBudgetMs / machineipc::kConnectRetryMs));
    for (std::size_t i = 0; i < ticks.size(); ++i)
        QCOMPARE(ticks[i], start + i * machineipc::kConnectRetryMs);
    QCOMPARE(pipes.virtualNow(), start + machineipc::kConnectBudgetMs);
}

void MachineIpcTest::openFailures_data()
{
    QTest::addColumn<Status>("error");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<int>("opens");
    QTest::newRow("busy once, then open") << status::kErrorPipeBusy << true << 2;
    QTest::newRow("missing once, then open") << status::kErrorFileNotFound << true << 2;
    QTest::newRow("access denied ends at once") << status::kErrorAccessDenied << false << 1;
    QTest::newRow("other error ends at once") << krv::pipeerror::kGenFailure << false << 1;
}

void MachineIpcTest::openFailures()
{
    QFETCH(Status, error);
    QFETCH(bool, answered);
    QFETCH(int, opens);
    FakeMachineService service(kDeviceId, answering(validReply()));
    QVERIFY(service.start());
    ScriptedLocalPipe pipes;
    pipes.fail(ScriptedLocalPipe::Open, error);

    QCOMPARE(machineipc::exchange(kDeviceId, request()).empty(), !answered);
    QCOMPARE(pipes.calls(ScriptedLocalPipe::Open), opens);
}

void MachineIpcTest::onlyRootStandsForLocalSystemByDefault()
{
    LocalPipe::setLocalSystemUidForTesting(LocalPipe::kLocalSystemUid);
    FakeMachineService service(kDeviceId, answering(validReply()));
    QVERIFY(service.start());

    // The service runs as this test's user: trusted only when that is root.
    bool const root = getuid() == 0;
    QCOMPARE(machineipc::exchange(kDeviceId, request()), root ? bytes(validReply()) : std::string());
    QVERIFY(service.waitForEndedConnections(1));
    QCOMPARE(service.received().isEmpty(), !root);
}

void MachineIpcTest::untrustedPipeGetsNothing_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("owner of another uid") << QStringLiteral("uid");
    QTest::newRow("no owner") << QStringLiteral("no owner");
    QTest::newRow("owner query fails") << QStringLiteral("query");
    QTest::newRow("message mode refused") << QStringLiteral("mode");
}

void MachineIpcTest::untrustedPipeGetsNothing()
{
    QFETCH(QString, fault);
    FakeMachineService service(kDeviceId, answering(validReply()));
    QVERIFY(service.start());
    ScriptedLocalPipe pipes;
    if (fault == QLatin1String("uid"))
        LocalPipe::setLocalSystemUidForTesting(static_cast<std::uint32_t>(getuid()) + 1);
    else if (fault == QLatin1String("no owner"))
        pipes.reportNoOwner();
    else if (fault == QLatin1String("query"))
        pipes.fail(ScriptedLocalPipe::QueryOwner, krv::pipeerror::kInvalidHandle);
    else
        pipes.fail(ScriptedLocalPipe::SetMessageMode, krv::pipeerror::kInvalidParameter);

    QVERIFY(machineipc::exchange(kDeviceId, request()).empty());
    QVERIFY(service.waitForEndedConnections(1));
    QVERIFY(service.received().isEmpty());
    QCOMPARE(pipes.calls(ScriptedLocalPipe::Start), 0);
    QCOMPARE(pipes.calls(ScriptedLocalPipe::Close), 1);
}

void MachineIpcTest::serviceClosingBeforeAcknowledgement()
{
    FakeMachineService::Script script = answering(validReply());
    script.closeBeforeAcknowledgement = true;
    FakeMachineService service(kDeviceId, script);
    QVERIFY(service.start());
    ScriptedLocalPipe pipes;

    // The reply is read, then "ok" goes to a closed pipe: a failure, and no signal ends this
    // process.
    QVERIFY(machineipc::exchange(kDeviceId, request()).empty());
    QCOMPARE(pipes.calls(ScriptedLocalPipe::Start), 3);
    QVERIFY(service.waitForEndedConnections(1));
    QCOMPARE(service.received(), QList<QByteArray>{QByteArray::fromStdString(request())});
}

void MachineIpcTest::silentServiceIsCancelled()
{
    FakeMachineService::Script script;
    script.silent = true;
    FakeMachineService service(kDeviceId, script);
    QVERIFY(service.start());
    ScriptedLocalPipe pipes;

    QElapsedTimer clock;
    clock.start();
    QVERIFY(machineipc::exchange(kDeviceId, request()).empty());
    QVERIFY(clock.elapsed() >= qint64(machineipc::kTransferTimeoutMs));
    QCOMPARE(pipes.calls(ScriptedLocalPipe::Cancel), 1);
    QCOMPARE(pipes.calls(ScriptedLocalPipe::Close), 1);
    QCOMPARE(pipes.calls(ScriptedLocalPipe::CloseEvent), pipes.calls(ScriptedLocalPipe::CreateEvent));
    QVERIFY(service.waitForEndedConnections(1));
    QCOMPARE(service.received(), QList<QByteArray>{QByteArray::fromStdString(request())});
}

void MachineIpcTest::transferFailures_data()
{
    QTest::addColumn<int>("call");
    QTest::addColumn<Status>("error");
    QTest::addColumn<int>("ordinal");
    QTest::addColumn<int>("messagesSeen");
    QTest::addColumn<int>("cancels");

    QTest::newRow("no event for the request") << int(ScriptedLocalPipe::CreateEvent) << status::kFail << 1 << 0 << 0;
    QTest::newRow("request write fails") << int(ScriptedLocalPipe::Start) << krv::pipeerror::kNoData << 1 << 0 << 0;
    QTest::newRow("reply longer than the buffer") << int(ScriptedLocalPipe::Start) << status::kErrorMoreData << 2
                                                  << 1 << 0;
    QTest::newRow("reply wait times out") << int(ScriptedLocalPipe::Wait) << status::kWaitTimeout << 1 << 1 << 1;
    QTest::newRow("reply wait fails") << int(ScriptedLocalPipe::Wait) << status::kFail << 1 << 1 << 1;
    QTest::newRow("acknowledgement refused") << int(ScriptedLocalPipe::Start) << status::kErrorBrokenPipe << 3 << 1
                                             << 0;
}

void MachineIpcTest::transferFailures()
{
    QFETCH(int, call);
    QFETCH(Status, error);
    QFETCH(int, ordinal);
    QFETCH(int, messagesSeen);
    QFETCH(int, cancels);
    FakeMachineService::Script script = answering(validReply());
    script.silent = call == ScriptedLocalPipe::Wait; // the read stays pending until it is cancelled
    FakeMachineService service(kDeviceId, script);
    QVERIFY(service.start());
    ScriptedLocalPipe pipes;
    pipes.fail(static_cast<ScriptedLocalPipe::Call>(call), error, ordinal);

    QVERIFY(machineipc::exchange(kDeviceId, request()).empty());
    QVERIFY(service.waitForEndedConnections(1));
    QCOMPARE(service.received().size(), messagesSeen);
    QCOMPARE(pipes.calls(ScriptedLocalPipe::Cancel), cancels);
    QCOMPARE(pipes.calls(ScriptedLocalPipe::Close), 1);
    QCOMPARE(pipes.calls(ScriptedLocalPipe::CloseEvent), pipes.calls(ScriptedLocalPipe::CreateEvent) -
                                                             (call == ScriptedLocalPipe::CreateEvent ? 1 : 0));
}

KRV_TEST_MAIN(MachineIpcTest)
#include "test_machine_ipc.moc"
