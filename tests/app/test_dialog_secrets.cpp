// The secrets typed into the central window's dialogs leave no copy behind, whichever way the
// dialog goes: OK, cancel, Escape, its close button, or destroyed while it is open, on its own or
// with the whole window. The secrets are typed key by key as a user types them, and the test
// keeps them only as ASCII bytes. Two measures: every block freed meanwhile is searched for the
// secret's UTF-16 text (so that a copy the allocator handed out again still counts), and
// afterwards all writable memory of the process is scanned for it, whole or spread one
// character per record as an undo history keeps it.
#include "tests/app/central_window_support.h"

#include "app/enrollment_dialogs.h"
#include "app/settings_dialog.h"
#include "core/secure_bytes.h"
#include "tests/support/freed_copies.h"
#include "tests/support/memory_scan.h"
#include "tests/support/test_environment.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

#include <cstdio>
#include <functional>

using krv::CentralClient;
using krv::test::RegisteredWindow;

namespace {

constexpr int kSecretLength = 24;
constexpr int kCodeLength = 43;

struct Secret {
    char text[kCodeLength + 1] = {};
};

// A secret no other row types: "Sk", the row's number, then letters up to `length`, all of them
// valid in a recovery code.
Secret secretFor(int row, int length)
{
    Secret secret;
    std::snprintf(secret.text, sizeof secret.text, "Sk%03d", row);
    for (int i = 5; i < length; ++i)
        secret.text[i] = char('a' + (i * 7 + row) % 26);
    secret.text[length] = '\0';
    return secret;
}

void type(QLineEdit* field, char const* secret)
{
    field->setFocus();
    for (char const* key = secret; *key != '\0'; ++key)
        QTest::keyClick(field, *key);
}

// Lets deferred deletions and queued calls run, so that what goes has gone before the scan.
void settle()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

// Runs `use` (typing the secret and leaving a dialog) and says what it left of `secret`: the
// blocks freed with it in them, then the copies still in memory.
struct Leftovers {
    krv::test::FreedCopies freed;
    krv::test::MemoryCopies inMemory;
};

Leftovers leftoversOf(char const* secret, std::function<void()> const& use)
{
    Leftovers left;
    {
        krv::test::FreeWatch const watch(secret);
        use();
        settle();
        left.freed = watch.seen();
    }
    left.inMemory = krv::test::copiesInMemory(secret);
    return left;
}

QPushButton* buttonOf(QDialog* dialog, QDialogButtonBox::StandardButton which)
{
    auto* box = dialog->findChild<QDialogButtonBox*>();
    return box != nullptr ? box->button(which) : nullptr;
}

// How a row leaves its dialog. The last two build the dialog on the window without running it,
// as a dialog that is open when its window goes.
enum class Way { Ok, Cancel, Escape, Close, DialogDestroyed, WindowDestroyed };

bool destroyedOpen(Way way) { return way == Way::DialogDestroyed || way == Way::WindowDestroyed; }

void leave(QDialog* dialog, Way way, QPushButton* ok, QPushButton* cancel)
{
    switch (way) {
    case Way::Ok:
        ok->click();
        break;
    case Way::Cancel:
        cancel->click();
        break;
    case Way::Escape:
        QTest::keyClick(dialog, Qt::Key_Escape);
        break;
    case Way::Close:
        dialog->close();
        break;
    case Way::DialogDestroyed:
    case Way::WindowDestroyed:
        break;
    }
}

// Shows `dialog` on the fixture's window, lets `fill` type into it, and destroys it, or the
// window with it.
void destroyWhileOpen(RegisteredWindow& fixture, QDialog* dialog, Way way, std::function<void()> const& fill)
{
    dialog->show();
    fill();
    if (way == Way::DialogDestroyed)
        delete dialog;
    else
        fixture.window.reset();
}

void addWays(QList<Way> const& ways)
{
    static char const* const names[] = {"OK", "cancel", "Escape", "close button", "dialog destroyed while open",
                                        "window destroyed while open"};
    QTest::addColumn<Way>("way");
    for (Way way : ways)
        QTest::newRow(names[int(way)]) << way;
}

QList<Way> const kEveryWay = {Way::Ok, Way::Cancel, Way::Escape, Way::Close, Way::DialogDestroyed,
                              Way::WindowDestroyed};

} // namespace

Q_DECLARE_METATYPE(Way)

class DialogSecretsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void enrollmentFields_data() { addWays(kEveryWay); }
    void enrollmentFields();
    void recoveryCodeField_data();
    void recoveryCodeField();
    void settingsPassword_data();
    void settingsPassword();
    void shownRecoveryCode_data() { addWays({Way::Ok, Way::Escape, Way::Close, Way::WindowDestroyed}); }
    void shownRecoveryCode();

private:
    int row_ = 0;
};

// The account password and the invitation. On OK the client takes them for its enrollment and
// keeps one copy of each until it ends; nothing else is left on any way.
void DialogSecretsTest::enrollmentFields()
{
    QFETCH(Way, way);
    Secret const password = secretFor(++row_, kSecretLength);
    Secret const invite = secretFor(++row_, kSecretLength);
    RegisteredWindow fixture;
    QVERIFY(fixture.openForEnrollment());
    CentralClient& client = fixture.client();

    auto const fill = [&](krv::EnrollmentDialog* dialog) {
        dialog->protection->setCurrentIndex(1);
        type(dialog->login, "pilot-user");
        type(dialog->password, password.text);
        type(dialog->invite, invite.text);
    };
    Leftovers passwordLeft;
    Leftovers const inviteLeft = leftoversOf(invite.text, [&] {
        passwordLeft = leftoversOf(password.text, [&] {
            if (destroyedOpen(way)) {
                auto* dialog = new krv::EnrollmentDialog(fixture.window.get(), QStringLiteral("host"));
                destroyWhileOpen(fixture, dialog, way, [&] { fill(dialog); });
                return;
            }
            krv::test::answerNextModal([&](QWidget* modal) {
                auto* dialog = static_cast<krv::EnrollmentDialog*>(modal);
                fill(dialog);
                leave(dialog, way, buttonOf(dialog, QDialogButtonBox::Ok),
                      buttonOf(dialog, QDialogButtonBox::Cancel));
            });
            fixture.d().enrollButton->click();
        });
    });
    for (Leftovers const* left : {static_cast<Leftovers const*>(&passwordLeft), &inviteLeft}) {
        QCOMPARE(left->freed.utf16, 0);
        QCOMPARE(left->freed.spread, 0);
        QCOMPARE(left->inMemory.whole, way == Way::Ok ? 1 : 0);
        QCOMPARE(left->inMemory.spread, 0);
    }
    if (way == Way::Ok) {
        QCOMPARE(client.enrollLogin, QStringLiteral("pilot-user"));
        client.stop();
        settle();
        QCOMPARE(krv::test::copiesInMemory(password.text).whole, 0);
        QCOMPARE(krv::test::copiesInMemory(invite.text).whole, 0);
    }
}

void DialogSecretsTest::recoveryCodeField_data()
{
    QTest::addColumn<Way>("way");
    QTest::addColumn<bool>("valid");
    QTest::newRow("OK, code taken") << Way::Ok << true;
    QTest::newRow("OK, code refused") << Way::Ok << false;
    QTest::newRow("cancel") << Way::Cancel << true;
    QTest::newRow("Escape") << Way::Escape << true;
    QTest::newRow("close button") << Way::Close << true;
    QTest::newRow("dialog destroyed while open") << Way::DialogDestroyed << true;
    QTest::newRow("window destroyed while open") << Way::WindowDestroyed << true;
}

// The one-time code of the recovery dialog. A code of the right form is taken by the client,
// which keeps it for its next connection; one character short, it is refused with a warning.
void DialogSecretsTest::recoveryCodeField()
{
    QFETCH(Way, way);
    QFETCH(bool, valid);
    Secret const code = secretFor(++row_, valid ? kCodeLength : kCodeLength - 1);
    RegisteredWindow fixture;
    QVERIFY(fixture.open());
    CentralClient& client = fixture.client();
    client.identity.remove(QStringLiteral("id"));
    client.deviceFirstFlow = client.recoveryRequired = true;

    QString title;
    QString warning;
    Leftovers const left = leftoversOf(code.text, [&] {
        if (destroyedOpen(way)) {
            auto* dialog = new krv::RecoveryDialog(fixture.window.get(), QStringLiteral("fingerprint"));
            destroyWhileOpen(fixture, dialog, way, [&] { type(dialog->codeField, code.text); });
            return;
        }
        krv::test::answerNextModal([&](QWidget* modal) {
            auto* dialog = static_cast<krv::RecoveryDialog*>(modal);
            type(dialog->codeField, code.text);
            if (!valid)
                krv::test::readNextMessage(&title, &warning);
            leave(dialog, way, buttonOf(dialog, QDialogButtonBox::Ok), buttonOf(dialog, QDialogButtonBox::Cancel));
        });
        fixture.d().openRecovery();
    });
    QCOMPARE(warning.isEmpty(), valid);
    bool const taken = way == Way::Ok && valid;
    if (way != Way::WindowDestroyed)
        QCOMPARE(client.recoveryCode.size(), taken ? kCodeLength : 0);
    QCOMPARE(left.freed.utf16, 0);
    QCOMPARE(left.freed.spread, 0);
    QCOMPARE(left.inMemory.whole, taken ? 1 : 0);
    QCOMPARE(left.inMemory.spread, 0);
    if (taken) {
        krv::wipeString(client.recoveryCode);
        QCOMPARE(krv::test::copiesInMemory(code.text).whole, 0);
    }
}

void DialogSecretsTest::settingsPassword_data()
{
    QTest::addColumn<Way>("way");
    QTest::addColumn<bool>("shown");
    QTest::newRow("saved") << Way::Ok << false;
    QTest::newRow("saved after showing it") << Way::Ok << true;
    QTest::newRow("cancel") << Way::Cancel << false;
    QTest::newRow("cancel after showing it") << Way::Cancel << true;
    QTest::newRow("Escape") << Way::Escape << false;
    QTest::newRow("close button") << Way::Close << false;
    QTest::newRow("dialog destroyed while open") << Way::DialogDestroyed << false;
    QTest::newRow("window destroyed while open, shown") << Way::WindowDestroyed << true;
}

// The password for incoming sessions, typed, possibly shown in plain text and selected, and
// hidden again. The client keeps a saved one only as UTF-8 bytes: no UTF-16 copy may stay.
void DialogSecretsTest::settingsPassword()
{
    QFETCH(Way, way);
    QFETCH(bool, shown);
    Secret const password = secretFor(++row_, kSecretLength);
    RegisteredWindow fixture;
    QVERIFY(fixture.open());

    auto const fill = [&](krv::SettingsDialog* dialog) {
        type(dialog->form->passwordField, password.text);
        if (shown) {
            dialog->form->showButton->click();
            dialog->form->passwordField->selectAll();
            if (way != Way::WindowDestroyed)
                dialog->form->showButton->click();
        }
    };
    Leftovers const left = leftoversOf(password.text, [&] {
        if (destroyedOpen(way)) {
            auto* dialog = new krv::SettingsDialog(fixture.window.get(), fixture.d().settingsContext());
            destroyWhileOpen(fixture, dialog, way, [&] { fill(dialog); });
            return;
        }
        krv::test::answerNextModal([&](QWidget* modal) {
            auto* dialog = static_cast<krv::SettingsDialog*>(modal);
            fill(dialog);
            leave(dialog, way, dialog->saveButton, dialog->cancelButton);
        });
        fixture.d().settingsButton->click();
    });
    if (!destroyedOpen(way))
        QCOMPARE(fixture.client().receivePassword, way == Way::Ok ? QByteArray(password.text) : QByteArray());
    QCOMPARE(left.freed.utf16, 0);
    QCOMPARE(left.freed.spread, 0);
    QCOMPARE(left.inMemory.whole, 0);
    QCOMPARE(left.inMemory.spread, 0);
}

// The recovery code the server issued, shown once in plain text: gone with its dialog, however
// the dialog goes.
void DialogSecretsTest::shownRecoveryCode()
{
    QFETCH(Way, way);
    Secret const code = secretFor(++row_, kCodeLength);
    RegisteredWindow fixture;
    QVERIFY(fixture.open());
    QPointer<QDialog> shown;
    bool opened = false;
    Leftovers const left = leftoversOf(code.text, [&] {
        QString issued = QString::fromLatin1(code.text);
        fixture.client().onRecoveryCode(issued);
        krv::wipeString(issued);
        for (auto* dialog : fixture.window->findChildren<QDialog*>())
            if (dialog->isVisible())
                shown = dialog;
        opened = !shown.isNull();
        if (!opened)
            return;
        if (way == Way::WindowDestroyed)
            fixture.window.reset();
        else
            leave(shown, way, buttonOf(shown, QDialogButtonBox::Ok), nullptr);
    });
    QVERIFY(opened);
    QVERIFY(shown.isNull());
    QCOMPARE(left.freed.utf16, 0);
    QCOMPARE(left.freed.spread, 0);
    QCOMPARE(left.inMemory.whole, 0);
    QCOMPARE(left.inMemory.spread, 0);
}

KRV_TEST_WIDGETS_MAIN(DialogSecretsTest)
#include "test_dialog_secrets.moc"
