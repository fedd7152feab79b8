#pragma once
// What the block and unblock dialogs of the main window and of the mail-client add-in share: the group of
// three boxes (sender, domain, subject) with the subject under them, the rule kind they give, and the
// product's help pages on the maker's web server (target varnok_ruledialogs, Qt Widgets). Main thread only.

#include <QDialog>
#include <QString>
#include <initializer_list>
#include <string>

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;

namespace shared {

// The result of a rule dialog's second choice ("Private Block") beside QDialog::Accepted (OK) and
// QDialog::Rejected (Cancel).
inline constexpr int mrYes = 6;

// The folder of the product's pages on the maker's web server (Main / WebSiteUrl), with its trailing "/".
QString WebSiteUrl();
inline constexpr const char* kDefaultWebSiteUrl = "https://varnok.example/pages/";
// Opens `page` ("index.asp", "help.asp?section=block") of that folder with the desktop's handler; a page that
// cannot be opened is ignored.
void OpenWebPage(const char* page);

// " (text)": how a dialog names the sender or domain that one of its choices takes.
QString Bracketed(const std::string& text);

// A fixed-size dialog with only a system menu and the close button.
void MakeFixedDialog(QDialog& dialog, const char* name, const char* caption);
QPushButton* DialogButton(QWidget* parent, const char* name, const char* caption);

// The dialog part that the block and unblock dialogs share. Escape and the close box give Cancel.
class TfrmRuleMsg : public QDialog {
    Q_OBJECT
public:
    // Appends " (sender)" and " (domain)" to the first two boxes and shows "(subject)" under the third.
    void Decorate(const std::string& sender, const std::string& domain, const std::string& subject);
    // 1 sender, 2 domain, 4 subject: each counted when its box is ticked and its text is not empty.
    int GetBlockType(const std::string& sender, const std::string& domain, const std::string& subject) const;

protected:
    // `fromCaption` is the sender box's text, which the main window and the add-in spell differently.
    TfrmRuleMsg(const char* objectName, const char* caption, const char* groupCaption, const char* fromCaption,
                QWidget* parent);
    // Lays the group out on the left and `buttons` top to bottom on the right.
    void Arrange(std::initializer_list<QPushButton*> buttons);

    QGroupBox* GroupBox1;
    QCheckBox* cbxFrom;
    QCheckBox* cbxDomain;
    QCheckBox* cbxSubject;
    QLabel* labSubject;
};

// The block dialog: "Global Block" (Button1) closes with Accepted, "Private Block" (Button2) with mrYes,
// "Cancel" (Button3) with Rejected; "Help" (Button4) opens the block help page and the dialog stays open.
class TfrmBlockRule : public TfrmRuleMsg {
    Q_OBJECT
public:
    TfrmBlockRule(const char* objectName, const char* caption, const char* fromCaption, QWidget* parent);
public slots:
    void Button4Click();

protected:
    QPushButton* Button1;
    QPushButton* Button2;
    QPushButton* Button3;
    QPushButton* Button4;
};

// The names of the unblock dialog's three buttons, which differ between the main window and the add-in.
struct TUnblockButtonNames {
    const char* Unblock;
    const char* Cancel;
    const char* Help;
};

// The unblock dialog: "Unblock" closes with Accepted, "Cancel" with Rejected; "Help" opens the unblock help
// page and the dialog stays open.
class TfrmUnblockRule : public TfrmRuleMsg {
    Q_OBJECT
public:
    TfrmUnblockRule(const char* objectName, const char* caption, const char* fromCaption,
                    const TUnblockButtonNames& names, QWidget* parent);
public slots:
    void HelpClick();

protected:
    QPushButton* butUnblock;
    QPushButton* butCancel;
    QPushButton* butHelp;
};

}  // namespace shared
