// The local mode end to end on a private X server: the relay and two local-mode windows of the
// profiles "a" and "b" register, A opens access, B asks with A's ID and code, A's owner allows
// it, B shows A's screen (checked by its pixels), A's ID enters B's history and either side ends
// it; a wrong code leaves A armed; a handshake naming an origin is refused. Then the same with
// the real programs.
#include "app/client_window.h"
#include "core/settings_names.h"
#include "relay/relay.h"

#include "tests/relay/relay_test_client.h"
#include "tests/support/tcp_low_delay.h"
#include "tests/support/test_environment.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTcpServer>
#include <QtTest>

#include <memory>

#include <unistd.h>

using krv::Relay;
using krv::Window;

namespace {

constexpr int kWaitMs = 20000;
constexpr int kColourTolerance = 48;
constexpr int kMarkerTop = 830;
// The in-process relay keeps its device IDs in the store of port 0, which no real relay uses,
// and listens on a port the system chooses.
constexpr quint16 kStorePort = 0;
constexpr quint16 kAnyFreePort = 0;

// Two colour bands along the bottom of the screen, below both windows.
class Marker : public QWidget {
public:
    Marker() : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {}
    void setColours(QColor left, QColor right)
    {
        left_ = left;
        right_ = right;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(0, 0, width() / 2, height(), left_);
        painter.fillRect(width() / 2, 0, width() - width() / 2, height(), right_);
    }

private:
    QColor left_;
    QColor right_;
};

bool near(QColor a, QColor b)
{
    return std::abs(a.red() - b.red()) <= kColourTolerance && std::abs(a.green() - b.green()) <= kColourTolerance &&
           std::abs(a.blue() - b.blue()) <= kColourTolerance;
}

template <typename T>
T* child(QWidget& window, char const* name)
{
    T* found = window.findChild<T*>(QLatin1String(name));
    if (found == nullptr)
        qFatal("no child %s", name);
    return found;
}

QString text(QWidget& window, char const* name) { return child<QLabel>(window, name)->text(); }

// The bands as the viewer shows them: the preview's picture sampled in the bottom strip.
bool previewShows(QWidget& viewer, QColor left, QColor right)
{
    QImage const shown = child<QLabel>(viewer, "preview")->pixmap().toImage();
    if (shown.isNull())
        return false;
    int const y = shown.height() * 960 / 1080;
    return near(shown.pixelColor(shown.width() / 4, y), left) &&
           near(shown.pixelColor(shown.width() * 3 / 4, y), right);
}

} // namespace

class LocalModeEndToEndTest : public QObject {
    Q_OBJECT

private:
    qint64 now_ = 0;
    std::unique_ptr<Relay> relay_;
    std::unique_ptr<Window> windowA_;
    std::unique_ptr<Window> windowB_;
    Marker marker_;

    std::unique_ptr<Window> openWindow(char const* profile, QRect const& geometry)
    {
        QCoreApplication::setApplicationName(QStringLiteral("Korvane-") + QLatin1String(profile));
        auto window = std::make_unique<Window>(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(relay_->listeningPort())));
        window->setGeometry(geometry);
        window->show();
        return window;
    }
    // B asks A for a view with `code`.
    void invite(QString const& id, QString const& code)
    {
        now_ += 3000;  // each invite keeps the relay's spacing
        child<QLineEdit>(*windowB_, "targetId")->setText(id);
        child<QLineEdit>(*windowB_, "peerPassword")->setText(code);
        child<QPushButton>(*windowB_, "connectButton")->click();
    }
    QString arm()
    {
        child<QPushButton>(*windowA_, "armButton")->click();
        return child<QLineEdit>(*windowA_, "hostPassword")->text();
    }
    void allowOnA(QString const& viewerId)
    {
        QTRY_VERIFY_WITH_TIMEOUT(windowA_->findChild<QMessageBox*>() != nullptr, kWaitMs);
        auto* box = windowA_->findChild<QMessageBox*>();
        QVERIFY(box->text().contains(viewerId));
        box->button(QMessageBox::Yes)->click();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QLatin1String(krv::kSettingsOrganization));
        relay_ = std::make_unique<Relay>(kStorePort);
        relay_->setClockForTesting([this] { return now_; });
        QVERIFY(relay_->start(kAnyFreePort));
        marker_.setGeometry(0, kMarkerTop, 1920, 1080 - kMarkerTop);
        marker_.setColours(Qt::magenta, Qt::green);
        marker_.show();
        QVERIFY(QTest::qWaitForWindowExposed(&marker_));
        windowA_ = openWindow("a", QRect(0, 0, 950, 800));
        windowB_ = openWindow("b", QRect(965, 0, 950, 800));
    }
    void cleanupTestCase()
    {
        windowA_.reset();
        windowB_.reset();
        relay_.reset();
    }

    void windowsShareThroughTheRelay();
    void realProgramsRegister();
};

void LocalModeEndToEndTest::windowsShareThroughTheRelay()
{
    Window& a = *windowA_;
    Window& b = *windowB_;
    QTRY_COMPARE_WITH_TIMEOUT(text(a, "deviceIdLabel").size(), 9, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(text(b, "deviceIdLabel").size(), 9, kWaitMs);
    QString const idA = text(a, "deviceIdLabel");
    QString const idB = text(b, "deviceIdLabel");
    QVERIFY(idA != idB);
    QCOMPARE(text(a, "statusPill"), QStringLiteral("●  В сети"));

    // A opens access under a drawn password.
    QString const code = arm();
    QCOMPARE(code.size(), 12);
    QCOMPARE(text(a, "accessLabel"), QStringLiteral("Доступ открыт · требуется подтверждение"));
    QString const waiting = text(a, "messageLabel");

    // A wrong code: B is told, A stays armed with its texts as they were.
    QString wrong = code;
    wrong[0] = wrong[0] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    invite(idA, wrong);
    QTRY_COMPARE_WITH_TIMEOUT(text(b, "messageLabel"), QStringLiteral("Сеанс завершён."), kWaitMs);
    // The relay answers A's refusal with "ended" to A as well. A second wrong invite reaches A
    // behind that echo, so once B is told again A has handled the echo, which must change nothing.
    invite(idA, wrong);
    QCOMPARE(text(b, "messageLabel"), QStringLiteral("Отправляем запрос на подключение…"));
    QTRY_COMPARE_WITH_TIMEOUT(text(b, "messageLabel"), QStringLiteral("Сеанс завершён."), kWaitMs);
    QCOMPARE(text(a, "accessLabel"), QStringLiteral("Доступ открыт · требуется подтверждение"));
    QCOMPARE(text(a, "messageLabel"), waiting);
    QCOMPARE(child<QLineEdit>(a, "hostPassword")->text(), code);
    QVERIFY(a.findChild<QMessageBox*>() == nullptr);

    // The right code: A's owner allows the view, B shows A's screen.
    invite(idA, code);
    allowOnA(idB);
    QTRY_COMPARE_WITH_TIMEOUT(text(b, "sessionLabel"), QStringLiteral("Подключено к ") + idA, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(text(a, "statusPill"), QStringLiteral("●  Экран транслируется"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(previewShows(b, Qt::magenta, Qt::green), kWaitMs);
    marker_.setColours(Qt::blue, Qt::yellow);
    QTRY_VERIFY_WITH_TIMEOUT(previewShows(b, Qt::blue, Qt::yellow), kWaitMs);
    // Both windows' sockets and the relay's two accepted ones, all in this process, send
    // without waiting for delayed acknowledgements.
    krv::test::TcpLowDelay const sockets = krv::test::tcpLowDelayOf(getpid());
    QVERIFY2(sockets.error.isEmpty(), qPrintable(sockets.error));
    QVERIFY2(sockets.connected >= 4, QByteArray::number(sockets.connected).constData());
    QCOMPARE(sockets.lowDelay, sockets.connected);
    auto* history = child<QListWidget>(b, "historyList");
    QCOMPARE(history->count(), 1);
    QCOMPARE(history->item(0)->text(), QStringLiteral("ПК   ") + idA);

    // B ends it: A is told and its access is closed.
    child<QPushButton>(b, "endButton")->click();
    QCOMPARE(text(b, "messageLabel"), QStringLiteral("Сеанс завершён локально."));
    QTRY_COMPARE_WITH_TIMEOUT(text(a, "messageLabel"), QStringLiteral("Сеанс завершён."), kWaitMs);
    QCOMPARE(text(a, "accessLabel"), QStringLiteral("Доступ закрыт"));
    QVERIFY(child<QLabel>(b, "preview")->pixmap().isNull());

    // A second session, ended by the sharer.
    QString const second = arm();
    invite(idA, second);
    allowOnA(idB);
    QTRY_VERIFY_WITH_TIMEOUT(previewShows(b, Qt::blue, Qt::yellow), kWaitMs);
    child<QPushButton>(a, "endButton")->click();
    QTRY_COMPARE_WITH_TIMEOUT(text(b, "messageLabel"), QStringLiteral("Сеанс завершён."), kWaitMs);
    QCOMPARE(text(b, "sessionLabel"), QStringLiteral("Ожидание подключения"));
    QCOMPARE(text(a, "messageLabel"), QStringLiteral("Сеанс завершён локально."));

    // A web page's handshake names its origin and is refused.
    krv::test::RelayTestClient page(QStringLiteral("http://page.example"));
    QVERIFY(!page.open(relay_->listeningPort()));
}

void LocalModeEndToEndTest::realProgramsRegister()
{
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    quint16 const port = probe.serverPort();
    probe.close();
    QProcess relay;
    relay.start(QStringLiteral(KRV_BINARY_DIR "/relay/KorvaneRelay"), {QString::number(port)});
    QVERIFY(relay.waitForStarted(kWaitMs));
    QByteArray console;
    QTRY_VERIFY2_WITH_TIMEOUT((console += relay.readAllStandardError()).contains("listening"), console.constData(),
                              kWaitMs);
    QString const url = QStringLiteral("ws://127.0.0.1:%1").arg(port);
    QProcess programA;
    QProcess programB;
    programA.start(QStringLiteral(KRV_BINARY_DIR "/app/Korvane"), {url, QStringLiteral("--profile=a")});
    programB.start(QStringLiteral(KRV_BINARY_DIR "/app/Korvane"), {QStringLiteral("--profile=b"), url});
    QVERIFY(programA.waitForStarted(kWaitMs) && programB.waitForStarted(kWaitMs));

    // Both registered: the relay's store of that port holds two devices.
    QSettings store(QLatin1String(krv::kSettingsOrganization), QStringLiteral("KorvaneRelay-%1").arg(port));
    QTRY_VERIFY_WITH_TIMEOUT((store.sync(), store.value(QStringLiteral("nextId")).toInt() == 4), kWaitMs);
    for (char const* profile : {"a", "b"}) {
        QSettings own(QLatin1String(krv::kSettingsOrganization), QStringLiteral("Korvane-") + QLatin1String(profile));
        QVERIFY(own.contains(QStringLiteral("deviceTokenDpapi")));
        QVERIFY(!own.contains(QStringLiteral("deviceToken")));
    }
    for (QProcess* process : {&programA, &programB, &relay}) {
        process->terminate();
        QVERIFY(process->waitForFinished(kWaitMs));
    }
}

KRV_TEST_XVFB_MAIN(LocalModeEndToEndTest)
#include "test_local_mode_e2e.moc"
