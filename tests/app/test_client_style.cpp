// The style sheet in both colour sets and the role helpers that restyle widgets.
#include "app/client_style.h"

#include "tests/support/test_environment.h"

#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

// Checks the style sheet text that krvui::sheet returns for the dark and the light colour set, and
// the helpers that give widgets a role. The first three tests read the sheet as plain text: its
// overall shape, the lines that are the same in both sets, and single rules with their final
// colours. The last two need real widgets, because a role only shows once the style has been
// applied to them again. The tests share no state, and rows from a "_data" slot reach the test of
// the same name through QFETCH.
class ClientStyleTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sheetShape_data();
    void sheetShape();
    void fixedColoursAreShared();
    void longerTokensWin_data();
    void longerTokensWin();
    void roleRestylesAtOnce();
    void helpers();
};

void ClientStyleTest::sheetShape_data()
{
    // The column's name and type must match the QFETCH in sheetShape, since Qt Test looks the
    // value up by that name at run time.
    QTest::addColumn<bool>("dark");
    QTest::newRow("dark") << true;
    QTest::newRow("light") << false;
}

void ClientStyleTest::sheetShape()
{
    QFETCH(bool, dark);
    QString const sheet = krvui::sheet(dark);
    // An "@" left in the finished text would be a colour token that no colour replaced.
    QVERIFY(!sheet.contains(QLatin1Char('@')));
    QCOMPARE(sheet.count(QLatin1Char('{')), 39);
    QCOMPARE(sheet.count(QLatin1Char('}')), 39);
    QVERIFY(sheet.startsWith(QLatin1Char('\n')) && sheet.endsWith(QLatin1Char('\n')));
    // 42 line breaks make 43 pieces, of which the first and last are empty. The 41 left fit 38
    // rules on one line each plus the status-role rule, which takes three. Adding a rule to the
    // sheet means changing these counts.
    QCOMPARE(sheet.count(QLatin1Char('\n')), 42);
    QString const background = dark ? QStringLiteral("#101b28") : QStringLiteral("#eff3f7");
    QVERIFY(sheet.contains(QStringLiteral("QWidget { background: %1;").arg(background)));
}

void ClientStyleTest::fixedColoursAreShared()
{
    // Lines without any colour token come out the same in both sets.
    QStringList const dark = krvui::sheet(true).split(QLatin1Char('\n'));
    QStringList const light = krvui::sheet(false).split(QLatin1Char('\n'));
    // Both sets must come from the same rules, so only colours may differ and never the number of
    // lines.
    QCOMPARE(dark.size(), light.size());
    QStringList const fixed{
        QStringLiteral("QFrame#header QLabel { color: #f4f9ff; background: transparent; }"),
        QStringLiteral("QLabel[role=\"brandSub\"] { color: #b6cad9; font-size: 12px; }"),
        QStringLiteral("QPushButton[role=\"header\"] { background: #253e53; border-color: #3c576b; color: #e8f4fb; }"),
        QStringLiteral("QPushButton[role=\"header\"]:hover { background: #34546a; }"),
        QStringLiteral("QLabel#preview { background: #152638; color: #d8e5f1; border: 1px solid #30485a; "
                       "border-radius: 10px; font-size: 14px; }"),
    };
    for (QString const& line : fixed) {
        QVERIFY2(dark.contains(line), qPrintable(line));
        QVERIFY2(light.contains(line), qPrintable(line));
    }
    // These two lines also hold a colour that may differ between the sets, so a pattern checks
    // just their fixed parts. The filter tests each line on its own, which lets ^ and $ stand for
    // the ends of a rule, and a size of 1 also rules out a duplicate.
    QRegularExpression const primary(QStringLiteral(R"(^QPushButton\[role="primary"\], .*color: white;)"));
    QRegularExpression const toolTip(QStringLiteral(R"(^QToolTip \{ background: #[0-9a-f]{6}; color: white; )"
                                                    R"(border: 1px solid #52697d; padding: 5px; \}$)"));
    for (QStringList const& lines : {dark, light}) {
        QCOMPARE(lines.filter(primary).size(), 1);
        QCOMPARE(lines.filter(toolTip).size(), 1);
    }
}

void ClientStyleTest::longerTokensWin_data()
{
    // Each row expects the exact text of a rule whose token name begins with a shorter one. If
    // "accent" were replaced inside "accentText", the colour would be followed by a stray "Text".
    // The "@" check in sheetShape would miss that, but the search for the whole rule does not.
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("rule");
    QTest::newRow("accentText dark") << true
                                     << QStringLiteral("QLabel[role=\"deviceId\"] { color: #71d9d5; font-size: 31px;");
    QTest::newRow("accentHover light")
        << false << QStringLiteral("QFrame#card QPushButton[role=\"primary\"]:hover { background: #10595d; "
                                   "border-color: #10595d; }");
    QTest::newRow("okbg and ok dark") << true << QStringLiteral("QLabel[role=\"ok\"] { background: #173c39; color: #8ae1c8; }");
    QTest::newRow("warnbg and warn light")
        << false << QStringLiteral("QLabel[role=\"warn\"] { background: #fff1d9; color: #865414; }");
    QTest::newRow("dangerHover dark")
        << true << QStringLiteral("QFrame#card QPushButton[role=\"danger\"]:hover { border-color: #ffb5be; "
                                  "background: #62333b; }");
    QTest::newRow("status roles spread over three lines")
        << true << QStringLiteral("QLabel[role=\"idle\"], QLabel[role=\"danger\"] {\n    padding: 7px 12px;");
}

void ClientStyleTest::longerTokensWin()
{
    QFETCH(bool, dark);
    QFETCH(QString, rule);
    QVERIFY2(krvui::sheet(dark).contains(rule), qPrintable(rule));
}

void ClientStyleTest::roleRestylesAtOnce()
{
    QWidget window;
    window.setStyleSheet(krvui::sheet(false));
    auto* label = new QLabel(QStringLiteral("●  В сети"), &window);
    krvui::role(label, "ok");
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The palette carries the sheet's colour only after the label has been polished, so the window
    // is shown and exposed before this is read.
    QColor const ok = label->palette().color(QPalette::WindowText);
    QCOMPARE(ok, QColor(QStringLiteral("#176a52")));

    // Setting the property alone leaves the old look in place.
    label->setProperty("role", QStringLiteral("danger"));
    QCOMPARE(label->palette().color(QPalette::WindowText), ok);
    krvui::role(label, "danger");
    QCOMPARE(label->palette().color(QPalette::WindowText), QColor(QStringLiteral("#ad3346")));
    krvui::role(label, nullptr);
    // A null role must leave nothing that a role selector can match. The comparison accepts a
    // removed property as well as an empty one, as both read as an empty string.
    QCOMPARE(label->property("role").toString(), QString());
}

void ClientStyleTest::helpers()
{
    // Without a parent nobody else deletes the label, so the test owns it.
    std::unique_ptr<QLabel> plain(krvui::label(QStringLiteral("x"), nullptr));
    QVERIFY(plain->parent() == nullptr);
    // With no role given the property must not exist at all, which is stricter than being empty.
    QVERIFY(!plain->property("role").isValid());
    std::unique_ptr<QLabel> muted(krvui::mutedLabel(QStringLiteral("y")));
    QCOMPARE(muted->property("role").toString(), QStringLiteral("muted"));
    QCOMPARE(muted->text(), QStringLiteral("y"));
    QPushButton button;
    krvui::button(&button, "primary");
    QCOMPARE(button.property("role").toString(), QStringLiteral("primary"));
    QCOMPARE(button.minimumHeight(), 38);
    QCOMPARE(button.cursor().shape(), Qt::PointingHandCursor);
}

KRV_TEST_WIDGETS_MAIN(ClientStyleTest)
#include "test_client_style.moc"
