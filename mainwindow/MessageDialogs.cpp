/*
 * Builds the three small dialogs of the message views. The block and unblock dialogs only pass
 * their object names, captions and, for unblock, their button names to the shared rule dialogs.
 * The whitelist dialog lays itself out here: a group of two radio choices above a right-aligned OK
 * and Cancel. SetSender must come before Choice, since Choice only returns what SetSender stored.
 */
#include "mainwindow/MessageDialogs.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "mainwindow/MessageText.h"
#include "shared/MessageBox.h"

namespace mainwindow {

namespace {

constexpr const char* kBlockCaption = "Varnok: Block Messages";
constexpr const char* kUnblockCaption = "Varnok: Unblock Messages";
constexpr const char* kFromCaption = "have the same sender";
constexpr const char* kAddToWhiteListCaption = "Add To Whitelist";
constexpr const char* kSelectCaption = "Select Emailaddress or Domain";
constexpr const char* kEmailItemCaption = "Email Address";
constexpr const char* kDomainItemCaption = "Domain";

}  // namespace

TfrmBlockMsg::TfrmBlockMsg(QWidget* parent) : TfrmBlockRule("frmBlockMsg", kBlockCaption, kFromCaption, parent) {}

TFrmUnblockMsg::TFrmUnblockMsg(QWidget* parent)
    : TfrmUnblockRule("FrmUnblockMsg", kUnblockCaption, kFromCaption, {"butUnblock", "butCancel", "butHelp"}, parent) {}

TfrmAddToWhiteList::TfrmAddToWhiteList(QWidget* parent) : QDialog(parent) {
    shared::MakeFixedDialog(*this, "frmAddToWhiteList", kAddToWhiteListCaption);
    rgSelect = new QGroupBox(kSelectCaption, this);
    rgSelect->setObjectName("rgSelect");
    FEmailItem = new QRadioButton(kEmailItemCaption, rgSelect);
    FEmailItem->setObjectName("rgSelectItem0");
    FDomainItem = new QRadioButton(kDomainItemCaption, rgSelect);
    FDomainItem->setObjectName("rgSelectItem1");
    // Email Address starts checked, so Choice gives the full sender unless the user picks Domain.
    FEmailItem->setChecked(true);
    auto* group = new QVBoxLayout(rgSelect);
    group->addWidget(FEmailItem);
    group->addWidget(FDomainItem);
    butOK = shared::DialogButton(this, "butOK", "OK");
    butCancel = shared::DialogButton(this, "butCancel", "Cancel");
    butOK->setDefault(true);
    connect(butOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(butCancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(butOK);
    buttons->addWidget(butCancel);
    auto* layout = new QVBoxLayout(this);
    rgSelect->setMinimumWidth(300);
    layout->addWidget(rgSelect);
    layout->addLayout(buttons);
    // SetFixedSize pins the dialog to its layout's size hint, so it cannot be resized and grows to
    // fit when SetSender lengthens the radio texts.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void TfrmAddToWhiteList::SetSender(const std::string& sender) {
    FSender = sender;
    FDomain = SenderDomain(sender);
    FEmailItem->setText(kEmailItemCaption + shared::Bracketed(sender));
    FDomainItem->setText(kDomainItemCaption + shared::Bracketed(FDomain));
}

// Before SetSender both fields are empty, so either choice gives "".
std::string TfrmAddToWhiteList::Choice() const { return FDomainItem->isChecked() ? FDomain : FSender; }

}  // namespace mainwindow
