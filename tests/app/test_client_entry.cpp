// The desktop program's start-up: the argument table (agent or local mode, the profile pattern,
// the loopback-only relay URL) and what each refusal shows and returns, in this process and as
// the real program under both of its names on a private X display.
#include "app/client_entry.h"

#include "app/client_window.h"
#include "tests/app/x_display.h"
#include "tests/support/test_environment.h"
#include "tests/support/xvfb_server.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QtTest>

using krv::StartChoice;

Q_DECLARE_METATYPE(StartChoice::Mode)

namespace {

// Runs `check` on the first modal or top-level box/window that shows up, then closes it.
template <typename Check> void whenShown(Check check)
{
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, check] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            check(box);
            box->button(QMessageBox::Ok)->click();
            poll->deleteLater();
            return;
        }
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* window = dynamic_cast<krv::Window*>(widget); window != nullptr && window->isVisible()) {
                check(window);
                window->close();
                poll->deleteLater();
                return;
            }
        }
    });
    poll->start(20);
}

QString const kRefusalTitle = QStringLiteral("Предварительная версия");
constexpr int kProgramWaitMs = 60000;

// How one start of the real program ended.
struct ProgramEnd {
    int code = -1; // -1: it did not end in time
    bool boxShown = false;
    QString errors; // its standard error
};

// Runs the program on `display`; a refusal box that shows up is closed as a window manager would.
ProgramEnd runProgram(QString const& display, QString const& name, QStringList const& arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(KRV_BINARY_DIR "/app/") + name, arguments);
    ProgramEnd end;
    krv::test::XDisplay screen(display);
    QDeadlineTimer const deadline(kProgramWaitMs);
    while (!process.waitForFinished(50) && !deadline.hasExpired()) {
        if (xcb_window_t const box = screen.window(process.processId(), kRefusalTitle); box != XCB_NONE) {
            end.boxShown = true;
            screen.requestClose(box);
        }
    }
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    } else if (process.exitStatus() == QProcess::NormalExit) {
        end.code = process.exitCode();
    }
    end.errors = QString::fromUtf8(process.readAllStandardError());
    return end;
}

} // namespace

class ClientEntryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void choice_data();
    void choice();
    void refusedUrlShowsTheBox();
    void localModeRunsTheWindowUnderTheProfile();
    void programRefusals_data();
    void programRefusals();

private:
    // Where the real program shows its boxes.
    krv::test::XvfbServer display;
};

void ClientEntryTest::initTestCase()
{
    QVERIFY(display.start(krv::test::XvfbServer::screen(QSize(800, 600))));
}

void ClientEntryTest::choice_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<StartChoice::Mode>("mode");
    QTest::addColumn<bool>("urlRefused");
    QTest::addColumn<QString>("application");
    QTest::addColumn<QString>("url");

    using Mode = StartChoice::Mode;
    QString const relay = QStringLiteral("ws://127.0.0.1:18765");
    QTest::newRow("no argument") << QStringList{} << Mode::Agent << false << QString() << QString();
    QTest::newRow("--agent") << QStringList{QStringLiteral("--agent")} << Mode::Agent << false << QString()
                             << QString();
    QTest::newRow("--console-agent") << QStringList{QStringLiteral("--console-agent")} << Mode::Agent << false
                                     << QString() << QString();
    QTest::newRow("--show with more") << QStringList{QStringLiteral("x"), QStringLiteral("--show")} << Mode::Agent
                                      << false << QString() << QString();
    QTest::newRow("--Agent is a URL") << QStringList{QStringLiteral("--Agent")} << Mode::Refused << true
                                      << QStringLiteral("Korvane-default") << QString();
    QTest::newRow("profile alone") << QStringList{QStringLiteral("--profile=a")} << Mode::Refused << false << QString()
                                   << QString();
    QTest::newRow("default profile") << QStringList{relay} << Mode::Local << false << QStringLiteral("Korvane-default")
                                     << relay;
    QTest::newRow("last URL and last profile win")
        << QStringList{QStringLiteral("--profile=zz"), QStringLiteral("--profile=a"), QStringLiteral("word"),
                       relay + QStringLiteral("/path?q=1")}
        << Mode::Local << false << QStringLiteral("Korvane-a") << relay + QStringLiteral("/path?q=1");
    QTest::newRow("profile of 32") << QStringList{QStringLiteral("--profile=") + QString(32, QLatin1Char('_')), relay}
                                   << Mode::Local << false << QStringLiteral("Korvane-") + QString(32, QLatin1Char('_'))
                                   << relay;
    QTest::newRow("profile of 33") << QStringList{QStringLiteral("--profile=") + QString(33, QLatin1Char('a')), relay}
                                   << Mode::Refused << false << QString() << QString();
    QTest::newRow("profile with a dot") << QStringList{QStringLiteral("--profile=a.b"), relay} << Mode::Refused << false
                                        << QString() << QString();
    QTest::newRow("empty profile") << QStringList{relay, QStringLiteral("--profile=")} << Mode::Refused << false
                                   << QString() << QString();
    QTest::newRow("profile with newline")
        << QStringList{QStringLiteral("--profile=a\n"), relay} << Mode::Refused << false << QString() << QString();
    QTest::newRow("--Profile is a URL") << QStringList{QStringLiteral("--Profile=a")} << Mode::Refused << true
                                        << QStringLiteral("Korvane-default") << QString();
    QTest::newRow("localhost, any port and path")
        << QStringList{QStringLiteral("ws://localhost:1/x/y")} << Mode::Local << false
        << QStringLiteral("Korvane-default") << QStringLiteral("ws://localhost:1/x/y");
    QTest::newRow("wss") << QStringList{QStringLiteral("wss://127.0.0.1:18765")} << Mode::Refused << true
                         << QStringLiteral("Korvane-default") << QString();
    QTest::newRow("http") << QStringList{QStringLiteral("http://127.0.0.1:18765")} << Mode::Refused << true
                          << QStringLiteral("Korvane-default") << QString();
    QTest::newRow("127.0.0.2") << QStringList{QStringLiteral("ws://127.0.0.2:18765")} << Mode::Refused << true
                               << QStringLiteral("Korvane-default") << QString();
    QTest::newRow("user part naming loopback")
        << QStringList{QStringLiteral("ws://127.0.0.1@example.test:18765")} << Mode::Refused << true
        << QStringLiteral("Korvane-default") << QString();
    QTest::newRow("localhost with a dot") << QStringList{QStringLiteral("ws://localhost.:18765")} << Mode::Refused
                                          << true << QStringLiteral("Korvane-default") << QString();
    QTest::newRow("IPv6 loopback") << QStringList{QStringLiteral("ws://[::1]:18765")} << Mode::Refused << true
                                   << QStringLiteral("Korvane-default") << QString();
    QTest::newRow("not a URL") << QStringList{QStringLiteral("127.0.0.1:18765")} << Mode::Refused << true
                               << QStringLiteral("Korvane-default") << QString();
}

void ClientEntryTest::choice()
{
    QFETCH(QStringList, arguments);
    QFETCH(StartChoice::Mode, mode);
    QFETCH(bool, urlRefused);
    QFETCH(QString, application);
    QFETCH(QString, url);
    arguments.prepend(QStringLiteral("/opt/korvane/Korvane"));
    StartChoice const choice = krv::chooseStart(arguments);
    QCOMPARE(choice.mode, mode);
    QCOMPARE(choice.urlRefused, urlRefused);
    QCOMPARE(choice.applicationName, application);
    if (mode == StartChoice::Mode::Local)
        QCOMPARE(choice.url, QUrl(url));
}

void ClientEntryTest::refusedUrlShowsTheBox()
{
    QString title;
    QString text;
    int buttons = 0;
    whenShown([&](QWidget* shown) {
        auto* box = qobject_cast<QMessageBox*>(shown);
        QVERIFY(box != nullptr);
        title = box->windowTitle();
        text = box->text();
        buttons = box->buttons().size();
        QCOMPARE(box->icon(), QMessageBox::Critical);
        QVERIFY(box->parent() == nullptr);
    });
    QCOMPARE(krv::runClient(*qApp, {QStringLiteral("Korvane"), QStringLiteral("wss://127.0.0.1:18765")}), 1);
    QCOMPARE(title, QStringLiteral("Предварительная версия"));
    QCOMPARE(text, QStringLiteral("Разрешён только локальный тестовый сервер."));
    QCOMPARE(buttons, 1);
}

void ClientEntryTest::localModeRunsTheWindowUnderTheProfile()
{
    QString applicationSeen;
    whenShown([&](QWidget*) { applicationSeen = QCoreApplication::applicationName(); });
    int const code = krv::runClient(*qApp, {QStringLiteral("Korvane"), QStringLiteral("--profile=q"),
                                            QStringLiteral("word"), QStringLiteral("ws://127.0.0.1:9/")});
    QCOMPARE(code, 0);
    QCOMPARE(applicationSeen, QStringLiteral("Korvane-q"));
    QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("brennholt"));
    QCOMPARE(QApplication::style()->name().toLower(), QStringLiteral("fusion"));
    QVERIFY(!QApplication::windowIcon().isNull());
}

void ClientEntryTest::programRefusals_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("named"); // the refused argument the console names; empty: no box, no line
    // Every argument that is no option of the program is read as the relay URL, under either name.
    QTest::newRow("unknown option") << "Korvane" << QStringList{QStringLiteral("--bogus")} << "--bogus";
    QTest::newRow("unknown option to the host copy")
        << "KorvaneHost" << QStringList{QStringLiteral("--bogus")} << "--bogus";
    QTest::newRow("agent option in capitals") << "Korvane" << QStringList{QStringLiteral("--Agent")} << "--Agent";
    QTest::newRow("wss relay") << "Korvane"
                               << QStringList{QStringLiteral("--profile=a"), QStringLiteral("wss://127.0.0.1:18765")}
                               << "wss://127.0.0.1:18765";
    QTest::newRow("profile without a URL") << "Korvane" << QStringList{QStringLiteral("--profile=a")} << QString();
    QTest::newRow("profile name with a dot")
        << "Korvane" << QStringList{QStringLiteral("--profile=a.b"), QStringLiteral("ws://127.0.0.1:18765")}
        << QString();
}

// The refusals of the local mode end the real program with exit code 1; a refused URL shows the
// box and names the argument on standard error, the others end without a word.
void ClientEntryTest::programRefusals()
{
    QFETCH(QString, name);
    QFETCH(QStringList, arguments);
    QFETCH(QString, named);
    ProgramEnd const end = runProgram(display.display(), name, arguments);
    QCOMPARE(end.code, 1);
    QCOMPARE(end.boxShown, !named.isEmpty());
    if (named.isEmpty()) {
        QVERIFY2(!end.errors.contains(QStringLiteral("не принят")), qPrintable(end.errors));
        return;
    }
    QString const line = name + QStringLiteral(": аргумент «") + named + QStringLiteral("» не принят");
    QVERIFY2(end.errors.contains(line), qPrintable(end.errors));
}

KRV_TEST_WIDGETS_MAIN(ClientEntryTest)
#include "test_client_entry.moc"
