#pragma once
// The opening of the main window: the login dialog, and the gate that asks for the login password when the
// settings require one. Main thread only.

#include <QDialog>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace mainwindow {

// A fixed dialog with a masked password edit; "OK" closes with Accepted, "Cancel" (and Escape) with Rejected.
class TPasswordDlg : public QDialog {
    Q_OBJECT
public:
    explicit TPasswordDlg(QWidget* parent = nullptr);

    QLineEdit* Password;

private:
    QLabel* FPrompt;
    QPushButton* OKBtn;
    QPushButton* CancelBtn;
};

// How many wrong passwords the gate takes before it fails.
inline constexpr int kLoginTries = 3;

// One prompt: whatever button closes it, true when the typed text matches `storedPassword`: a hash made from
// it, the same text when the stored value is not a hash (a clear text left by an earlier installation), an
// empty entry when the stored value is empty.
bool CheckLoginPassword(const std::string& storedPassword);

// Reads Pop3 / IconReset (into `iconReset`, left as it is when the settings cannot be read), ForceLogin and
// LoginPassword; with ForceLogin, up to kLoginTries prompts, the first right one passing. True when the gate
// passes.
bool PassLoginGate(bool& iconReset);

}  // namespace mainwindow
