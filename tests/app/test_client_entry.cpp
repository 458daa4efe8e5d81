// The desktop program's start-up: the argument table (agent or local mode, the profile pattern,
// the loopback-only relay URL) and what each refusal shows and returns.
#include "app/client_entry.h"

#include "app/client_window.h"
#include "tests/support/test_environment.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QtTest>

using krv::StartChoice;

Q_DECLARE_METATYPE(StartChoice::Mode)

namespace {

// Runs `check` on the first modal or top-level box/window that shows up, then closes it.
template <typename Check>
void whenShown(Check check)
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

} // namespace

class ClientEntryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void choice_data();
    void choice();
    void refusedUrlShowsTheBox();
    void localModeRunsTheWindowUnderTheProfile();
};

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
    QTest::newRow("--agent") << QStringList{QStringLiteral("--agent")} << Mode::Agent << false << QString() << QString();
    QTest::newRow("--console-agent") << QStringList{QStringLiteral("--console-agent")} << Mode::Agent << false
                                     << QString() << QString();
    QTest::newRow("--show with more") << QStringList{QStringLiteral("x"), QStringLiteral("--show")} << Mode::Agent
                                      << false << QString() << QString();
    QTest::newRow("--Agent is a URL") << QStringList{QStringLiteral("--Agent")} << Mode::Refused << true
                                      << QStringLiteral("Korvane-default") << QString();
    QTest::newRow("profile alone") << QStringList{QStringLiteral("--profile=a")} << Mode::Refused << false
                                   << QString() << QString();
    QTest::newRow("default profile") << QStringList{relay} << Mode::Local << false
                                     << QStringLiteral("Korvane-default") << relay;
    QTest::newRow("last URL and last profile win")
        << QStringList{QStringLiteral("--profile=zz"), QStringLiteral("--profile=a"), QStringLiteral("word"),
                       relay + QStringLiteral("/path?q=1")}
        << Mode::Local << false << QStringLiteral("Korvane-a") << relay + QStringLiteral("/path?q=1");
    QTest::newRow("profile of 32") << QStringList{QStringLiteral("--profile=") + QString(32, QLatin1Char('_')), relay}
                                   << Mode::Local << false << QStringLiteral("Korvane-") + QString(32, QLatin1Char('_'))
                                   << relay;
    QTest::newRow("profile of 33") << QStringList{QStringLiteral("--profile=") + QString(33, QLatin1Char('a')), relay}
                                   << Mode::Refused << false << QString() << QString();
    QTest::newRow("profile with a dot") << QStringList{QStringLiteral("--profile=a.b"), relay} << Mode::Refused
                                        << false << QString() << QString();
    QTest::newRow("empty profile") << QStringList{relay, QStringLiteral("--profile=")} << Mode::Refused << false
                                   << QString() << QString();
    QTest::newRow("profile with newline") << QStringList{QStringLiteral("--profile=a\n"), relay} << Mode::Refused
                                          << false << QString() << QString();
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

KRV_TEST_WIDGETS_MAIN(ClientEntryTest)
#include "test_client_entry.moc"
