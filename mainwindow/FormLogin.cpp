#include "mainwindow/FormLogin.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/Registry.h"
#include "platform/Secrets.h"
#include "platform/Settings.h"
#include "shared/MessageBox.h"

namespace mainwindow {

namespace {
constexpr const char* kPasswordCaption = "Password Dialog";
constexpr const char* kPasswordPrompt = "Enter password:";
}  // namespace

TPasswordDlg::TPasswordDlg(QWidget* parent) : QDialog(parent) {
    setObjectName("PasswordDlg");
    setWindowTitle(kPasswordCaption);
    setWindowFlags(shared::kFixedDialogFlags);
    FPrompt = new QLabel(kPasswordPrompt, this);
    FPrompt->setObjectName("Label1");
    Password = new QLineEdit(this);
    Password->setObjectName("Password");
    Password->setEchoMode(QLineEdit::Password);
    // Each character shows as "*".
    Password->setStyleSheet("lineedit-password-character: 42");
    OKBtn = new QPushButton("OK", this);
    OKBtn->setObjectName("OKBtn");
    OKBtn->setDefault(true);
    CancelBtn = new QPushButton("Cancel", this);
    CancelBtn->setObjectName("CancelBtn");
    connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OKBtn);
    buttons->addWidget(CancelBtn);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(FPrompt);
    layout->addWidget(Password);
    layout->addLayout(buttons);
    Password->setMinimumWidth(220);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

bool CheckLoginPassword(const std::string& storedPassword) {
    TPasswordDlg dialog;
    shared::TModalDialogs::Exec(dialog);
    std::string typed = dialog.Password->text().toStdString();
    if (platform::IsPasswordHash(storedPassword)) return platform::VerifyPassword(storedPassword, typed);
    return typed == storedPassword;
}

bool PassLoginGate(bool& iconReset) {
    using platform::TSettingsSection;
    // Without the settings key the gate passes and nothing is read; a key without the Pop3 section gives the
    // defaults.
    if (!platform::TRegistry().KeyExists(platform::kSettingsKey)) return true;
    TSettingsSection pop3 = TSettingsSection::ForReading(platform::kSectionPop3);
    iconReset = pop3.ReadBool("IconReset", true);
    if (!pop3.ReadBool("ForceLogin", false)) return true;
    std::string stored = pop3.ReadText("LoginPassword", "");
    for (int i = 0; i < kLoginTries; ++i)
        if (CheckLoginPassword(stored)) return true;
    return false;
}

}  // namespace mainwindow
