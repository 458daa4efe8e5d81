// The central window's notices and the host's injected input: a window whose client registers
// with a scripted central server, its injector on a private X server that another client reads.
#include "tests/app/central_window_support.h"

#include "tests/input/input_trace.h"
#include "tests/input/x11_observer.h"
#include "tests/support/test_environment.h"
#include "tests/support/xvfb_server.h"

#include <QLabel>
#include <QtTest>

using krv::test::RegisteredWindow;
using krv::test::X11Observer;
using krv::test::XvfbServer;

class CentralWindowNoticeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void noticeWithoutControlReleasesInjectedInput();

private:
    // The window's injector opens the display named by DISPLAY when the window is built.
    XvfbServer xvfb_{XvfbServer::DisplayVariable::pointedHere};
};

void CentralWindowNoticeTest::initTestCase()
{
    QVERIFY(xvfb_.start(XvfbServer::screen(QSize(640, 480))));
}

// Keys and a button held for the peer go up at the first notice once no controlled session runs
// (here none ever ran: the window's own injector was armed and fed by hand).
void CentralWindowNoticeTest::noticeWithoutControlReleasesInjectedInput()
{
    RegisteredWindow fixture;
    QVERIFY(fixture.open());
    krv::SessionPipeline& pipeline = *fixture.d().pipeline;
    X11Observer local;
    QVERIFY(local.connected());
    QVERIFY(pipeline.injector.arm());
    for (krv::RemoteInput const& event :
         {krv::test::keyEvent(0xA0, true), krv::test::keyEvent(0x41, true), krv::test::buttonEvent(1, true)})
        QVERIFY(pipeline.injector.apply(event));
    QCOMPARE(local.keysDown(), 2);
    QVERIFY(local.buttons() != 0);
    QVERIFY(!fixture.client().inputSession());

    QString const notice = QStringLiteral("Соединение закрыто.");
    fixture.client().onNotice(notice);
    QCOMPARE(fixture.d().detailLabel->text(), notice);
    QCOMPARE(local.keysDown(), 0);
    QCOMPARE(int(local.buttons()), 0);
    QVERIFY(!pipeline.injector.armed());
    QVERIFY(!pipeline.host.inputActive());
}

KRV_TEST_WIDGETS_MAIN(CentralWindowNoticeTest)
#include "test_central_window_notice.moc"
