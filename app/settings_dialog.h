// The settings dialog of the central window: the look, a one-off check of the machine identity
// and the owner access form (the password for incoming sessions and unattended access).
#pragma once

#include "app/secret_field.h"

#include <QDialog>
#include <QString>
#include <QWidget>

#include <functional>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;

namespace krv {
class CentralClient;
class MachineIdentityCheck;
} // namespace krv

namespace krvui {

// The password for incoming sessions and whether they may start without the owner.
class OwnerAccessForm : public QWidget {
public:
    OwnerAccessForm(bool hasPassword, bool unattended, int rights, bool editable, QWidget* parent = nullptr);
    ~OwnerAccessForm() override;
    OwnerAccessForm(OwnerAccessForm const&) = delete;
    OwnerAccessForm& operator=(OwnerAccessForm const&) = delete;

    // Empties the password field and zeroes what it held, its undo history included.
    void wipePassword();

    krv::SecretField* passwordField = nullptr;
    QCheckBox* unattendedBox = nullptr;
    QCheckBox* removeBox = nullptr;
    QPushButton* showButton = nullptr;
    QLabel* errorLabel = nullptr;
    bool initialUnattended = false;
    bool hasPassword = false;
    int initialRights = 1;
    bool editable = false;
    // Shown when saving would raise unattended rights to control; null otherwise.
    QLabel* controlNote = nullptr;
};

} // namespace krvui

namespace krv {

// What "Сохранить" does with the access form, decided from the form alone.
struct AccessSave {
    enum class Kind { Unchanged, Refused, Configure };
    Kind kind = Kind::Refused;
    QString error;           // Refused: the text for the error label
    bool unattended = false; // Configure: the arguments of configureAccess besides the password
    int rights = 1;
    bool remove = false;
    bool clearPassword = false; // Configure: the password argument is empty
};

AccessSave decideAccessSave(bool remove, bool unattended, bool initialUnattended, int initialRights, bool hasPassword,
                            QString const& password);

// A reply of the machine service's inspection: "public=" and 182 lower-case hex digits.
bool machineReplyValid(std::string const& reply);
// The lower-case hex SHA-256 of the public key in a valid reply.
QString machineKeyFingerprint(std::string const& reply);

class SettingsDialog : public QDialog {
public:
    struct Context {
        CentralClient* client = nullptr;
        QSettings* settings = nullptr;
        // Whether the active console session shows the ordinary desktop.
        std::function<bool()> ordinaryActiveSession;
        // Stores and applies the look (the main window's sheet and home page).
        std::function<void(bool dark)> saveLook;
        // Runs the machine identity exchange off the GUI thread; owned by the window, which
        // outlives the dialog, so that a check still running when the dialog closes ends there.
        MachineIdentityCheck* identityCheck = nullptr;
    };

    SettingsDialog(QWidget* parent, Context context);
    ~SettingsDialog() override;
    SettingsDialog(SettingsDialog const&) = delete;
    SettingsDialog& operator=(SettingsDialog const&) = delete;

    // The "Сохранить" button's work; the dialog is accepted when everything was stored.
    void save();
    // The "Проверить машинную идентичность" button's work; the answer comes back later.
    void checkIdentity();

    QCheckBox* themeBox = nullptr;
    QPushButton* identityButton = nullptr;
    krvui::OwnerAccessForm* form = nullptr;
    QPushButton* saveButton = nullptr;
    QPushButton* cancelButton = nullptr;

private:
    bool identityCheckAllowed() const;
    void showIdentity(QString const& id, QString const& fingerprint, std::string const& reply);
    void refuse(QString const& text);

    Context context_;
};

// Runs the dialog modally with `window` as parent.
void runSettingsDialog(QWidget* window, SettingsDialog::Context context);

} // namespace krv
