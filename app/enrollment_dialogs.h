// The enrollment dialog of a new device, the recovery dialog of a device the server has seen
// before, and the one-time display of a recovery code the server issued.
#pragma once

#include "app/secret_field.h"

#include <QDialog>
#include <QString>

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace krv {

class CentralClient;

// Field limits of the two dialogs.
inline constexpr int kLoginLength = 64;
inline constexpr int kAccountPasswordLength = 512;
inline constexpr int kInviteLength = 128;
inline constexpr int kLabelLength = 128;
inline constexpr int kRecoveryCodeLength = 43;

class EnrollmentDialog : public QDialog {
public:
    // `hostName` is the computer's name, the initial device name.
    EnrollmentDialog(QWidget* parent, QString const& hostName);
    ~EnrollmentDialog() override;
    EnrollmentDialog(EnrollmentDialog const&) = delete;
    EnrollmentDialog& operator=(EnrollmentDialog const&) = delete;

    // Hands the fields to the client's enrollment (the dialog was accepted).
    void enroll(CentralClient& client) const;
    // Empties the account password and invitation fields.
    void wipeSecrets();

    QLineEdit* login = nullptr;
    SecretField* password = nullptr;
    SecretField* invite = nullptr;
    QLineEdit* label = nullptr;
    QComboBox* protection = nullptr;
    QCheckBox* prepareOnly = nullptr;
};

class RecoveryDialog : public QDialog {
public:
    RecoveryDialog(QWidget* parent, QString const& keyFingerprint);
    ~RecoveryDialog() override;
    RecoveryDialog(RecoveryDialog const&) = delete;
    RecoveryDialog& operator=(RecoveryDialog const&) = delete;

    // The code as typed or pasted, trimmed of surrounding blanks: a copy for the caller to wipe.
    QString code() const;
    void wipeCode();

    QLineEdit* fingerprint = nullptr;
    SecretField* codeField = nullptr;
};

// The dialogs as the main window runs them: only when they apply, modally, their secrets wiped
// on every way out.
void runEnrollmentDialog(QWidget* window, CentralClient& client);
void runRecoveryDialog(QWidget* window, CentralClient& client);

// Whether the recovery dialog applies: the device-first flow asks for it and no ID exists yet.
bool recoveryApplies(CentralClient const& client);

// Shows `code` once in a dialog it can be copied from, without blocking the caller; the dialog
// wipes its copy when it closes or goes with the window.
void showRecoveryCode(QWidget* window, QString const& code);

} // namespace krv
