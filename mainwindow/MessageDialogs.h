#pragma once
// The three small dialogs that the message views open: the block and unblock dialogs, which choose the parts
// of a message that a rule takes, and the dialog that puts a sender's address or domain on the whitelist.
// Each is made for one use, run through shared::TModalDialogs and released. Main thread only.

#include <QDialog>
#include <QString>
#include <string>

#include "shared/RuleDialog.h"

class QGroupBox;
class QPushButton;
class QRadioButton;

namespace mainwindow {

using shared::mrYes;

// The block dialog of the message views.
class TfrmBlockMsg : public shared::TfrmBlockRule {
    Q_OBJECT
public:
    explicit TfrmBlockMsg(QWidget* parent = nullptr);
};

// The unblock dialog of the message views.
class TFrmUnblockMsg : public shared::TfrmUnblockRule {
    Q_OBJECT
public:
    explicit TFrmUnblockMsg(QWidget* parent = nullptr);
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
