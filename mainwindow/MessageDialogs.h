#pragma once
// The three small dialogs that the message views open: the block and unblock dialogs, which choose the parts
// of a message that a rule takes, and the dialog that puts a sender's address or domain on the whitelist.
// Each is made for one use, run through shared::TModalDialogs and released. Main thread only.

#include <QDialog>
#include <QString>
#include <string>

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;

namespace mainwindow {

// The results of the dialogs beside QDialog::Accepted (OK) and QDialog::Rejected (Cancel).
inline constexpr int mrYes = 6;

// The folder of the product's pages on the maker's web server (Main / WebSiteUrl), with its trailing "/".
QString WebSiteUrl();
inline constexpr const char* kDefaultWebSiteUrl = "https://varnok.example/pages/";

// What the block and unblock dialogs share: the group of three boxes and the subject under them.
class TfrmRuleMsg : public QDialog {
    Q_OBJECT
public:
    // Appends " (sender)" and " (domain)" to the first two boxes and shows "(subject)" under the third.
    void Decorate(const std::string& sender, const std::string& domain, const std::string& subject);
    // 1 sender, 2 domain, 4 subject: each counted when its box is ticked and its text is not empty.
    int GetBlockType(const std::string& sender, const std::string& domain, const std::string& subject) const;

protected:
    TfrmRuleMsg(const char* objectName, const char* caption, const char* groupCaption, QWidget* parent);
    // Lays the group out on the left and `buttons` top to bottom on the right.
    void Arrange(std::initializer_list<QPushButton*> buttons);
    // Opens the help page `section` of the product's pages; the dialog stays open.
    void OpenHelp(const char* section);

    QGroupBox* GroupBox1;
    QCheckBox* cbxFrom;
    QCheckBox* cbxDomain;
    QCheckBox* cbxSubject;
    QLabel* labSubject;
};

// "Global Block" closes with Accepted, "Private Block" with mrYes, "Cancel" with Rejected.
class TfrmBlockMsg : public TfrmRuleMsg {
    Q_OBJECT
public:
    explicit TfrmBlockMsg(QWidget* parent = nullptr);
public slots:
    void Button4Click();

private:
    QPushButton* Button1;
    QPushButton* Button2;
    QPushButton* Button3;
    QPushButton* Button4;
};

// "Unblock" closes with Accepted, "Cancel" with Rejected.
class TFrmUnblockMsg : public TfrmRuleMsg {
    Q_OBJECT
public:
    explicit TFrmUnblockMsg(QWidget* parent = nullptr);
public slots:
    void butHelpClick();

private:
    QPushButton* butUnblock;
    QPushButton* butCancel;
    QPushButton* butHelp;
};

// Offers the sender's address or its domain; "OK" closes with Accepted.
class TfrmAddToWhiteList : public QDialog {
    Q_OBJECT
public:
    explicit TfrmAddToWhiteList(QWidget* parent = nullptr);
    // Keeps the sender's domain (after its first "@", empty without one) and names both in the choices.
    void SetSender(const std::string& sender);
    // The entry chosen: the sender given, or its domain.
    std::string Choice() const;

private:
    std::string FSender;
    std::string FDomain;
    QGroupBox* rgSelect;
    QRadioButton* FEmailItem;
    QRadioButton* FDomainItem;
    QPushButton* butOK;
    QPushButton* butCancel;
};

}  // namespace mainwindow
