#include "mainwindow/MessageDialogs.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QUrl>
#include <QVBoxLayout>

#include "mainwindow/MessageText.h"
#include "platform/Settings.h"
#include "shared/FormAddToFilters.h"
#include "shared/MessageBox.h"

namespace mainwindow {

namespace {

constexpr const char* kBlockCaption = "Tessary: Block Messages";
constexpr const char* kBlockGroupCaption = "Block messages that";
constexpr const char* kUnblockCaption = "Tessary: Unblock Messages";
constexpr const char* kUnblockGroupCaption = "Allow messages that";
constexpr const char* kFromCaption = "have the same sender ";
constexpr const char* kDomainCaption = "Are send from the same domain";
constexpr const char* kSubjectCaption = "Have the same subject";
constexpr const char* kSubjectDesignCaption = "()";
constexpr const char* kBlockHelpSection = "help.asp?section=block";
constexpr const char* kUnblockHelpSection = "help.asp?section=unblock";
constexpr const char* kAddToWhiteListCaption = "Add To Whitelist";
constexpr const char* kSelectCaption = "Select Emailaddress or Domain";
constexpr const char* kEmailItemCaption = "Email Address";
constexpr const char* kDomainItemCaption = "Domain";

QPushButton* Button(QWidget* parent, const char* name, const char* caption) {
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(name);
    return button;
}

QCheckBox* CheckBox(QWidget* parent, const char* name, const char* caption, bool ticked) {
    auto* box = new QCheckBox(caption, parent);
    box->setObjectName(name);
    box->setChecked(ticked);
    return box;
}

// A fixed-size dialog with only a system menu.
void MakeFixedDialog(QDialog& dialog, const char* name, const char* caption) {
    dialog.setObjectName(name);
    dialog.setWindowTitle(caption);
    dialog.setWindowFlags(shared::kFixedDialogFlags);
}

QString Bracketed(const std::string& text) { return " (" + QString::fromStdString(text) + ")"; }

}  // namespace

QString WebSiteUrl() {
    return QString::fromStdString(
        platform::TSettingsSection::ForReading(platform::kSectionMain).ReadText("WebSiteUrl", kDefaultWebSiteUrl));
}

TfrmRuleMsg::TfrmRuleMsg(const char* objectName, const char* caption, const char* groupCaption, QWidget* parent)
    : QDialog(parent) {
    MakeFixedDialog(*this, objectName, caption);
    GroupBox1 = new QGroupBox(groupCaption, this);
    GroupBox1->setObjectName("GroupBox1");
    cbxFrom = CheckBox(GroupBox1, "cbxFrom", kFromCaption, true);
    cbxDomain = CheckBox(GroupBox1, "cbxDomain", kDomainCaption, false);
    cbxSubject = CheckBox(GroupBox1, "cbxSubject", kSubjectCaption, true);
    labSubject = new QLabel(kSubjectDesignCaption, GroupBox1);
    labSubject->setObjectName("labSubject");
    labSubject->setWordWrap(true);
    // Two lines high, indented under its box.
    labSubject->setFixedHeight(2 * labSubject->fontMetrics().lineSpacing());
    labSubject->setContentsMargins(20, 0, 0, 0);
    auto* group = new QVBoxLayout(GroupBox1);
    group->addWidget(cbxFrom);
    group->addWidget(cbxDomain);
    group->addWidget(cbxSubject);
    group->addWidget(labSubject);
    group->addStretch();
}

void TfrmRuleMsg::Arrange(std::initializer_list<QPushButton*> buttons) {
    auto* right = new QVBoxLayout;
    for (QPushButton* button : buttons) right->addWidget(button);
    right->addStretch();
    auto* layout = new QHBoxLayout(this);
    GroupBox1->setMinimumWidth(320);
    layout->addWidget(GroupBox1, 1);
    layout->addLayout(right);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void TfrmRuleMsg::Decorate(const std::string& sender, const std::string& domain, const std::string& subject) {
    cbxFrom->setText(cbxFrom->text() + Bracketed(sender));
    cbxDomain->setText(cbxDomain->text() + Bracketed(domain));
    labSubject->setText("(" + QString::fromStdString(subject) + ")");
}

int TfrmRuleMsg::GetBlockType(const std::string& sender, const std::string& domain, const std::string& subject) const {
    return shared::BlockTypeOf(cbxFrom->isChecked(), sender, cbxDomain->isChecked(), domain, cbxSubject->isChecked(),
                               subject);
}

void TfrmRuleMsg::OpenHelp(const char* section) { QDesktopServices::openUrl(QUrl(WebSiteUrl() + section)); }

TfrmBlockMsg::TfrmBlockMsg(QWidget* parent) : TfrmRuleMsg("frmBlockMsg", kBlockCaption, kBlockGroupCaption, parent) {
    Button1 = Button(this, "Button1", "Global Block");
    Button2 = Button(this, "Button2", "Private Block");
    Button3 = Button(this, "Button3", "Cancel");
    Button4 = Button(this, "Button4", "Help");
    Button1->setDefault(true);
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
    connect(Button2, &QPushButton::clicked, this, [this] { done(mrYes); });
    connect(Button3, &QPushButton::clicked, this, &QDialog::reject);
    connect(Button4, &QPushButton::clicked, this, &TfrmBlockMsg::Button4Click);
    Arrange({Button1, Button2, Button3, Button4});
}

void TfrmBlockMsg::Button4Click() { OpenHelp(kBlockHelpSection); }

TFrmUnblockMsg::TFrmUnblockMsg(QWidget* parent)
    : TfrmRuleMsg("FrmUnblockMsg", kUnblockCaption, kUnblockGroupCaption, parent) {
    butUnblock = Button(this, "butUnblock", "Unblock");
    butCancel = Button(this, "butCancel", "Cancel");
    butHelp = Button(this, "butHelp", "Help");
    butUnblock->setDefault(true);
    connect(butUnblock, &QPushButton::clicked, this, &QDialog::accept);
    connect(butCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(butHelp, &QPushButton::clicked, this, &TFrmUnblockMsg::butHelpClick);
    Arrange({butUnblock, butCancel, butHelp});
}

void TFrmUnblockMsg::butHelpClick() { OpenHelp(kUnblockHelpSection); }

TfrmAddToWhiteList::TfrmAddToWhiteList(QWidget* parent) : QDialog(parent) {
    MakeFixedDialog(*this, "frmAddToWhiteList", kAddToWhiteListCaption);
    rgSelect = new QGroupBox(kSelectCaption, this);
    rgSelect->setObjectName("rgSelect");
    FEmailItem = new QRadioButton(kEmailItemCaption, rgSelect);
    FEmailItem->setObjectName("rgSelectItem0");
    FDomainItem = new QRadioButton(kDomainItemCaption, rgSelect);
    FDomainItem->setObjectName("rgSelectItem1");
    FEmailItem->setChecked(true);
    auto* group = new QVBoxLayout(rgSelect);
    group->addWidget(FEmailItem);
    group->addWidget(FDomainItem);
    butOK = Button(this, "butOK", "OK");
    butCancel = Button(this, "butCancel", "Cancel");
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
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void TfrmAddToWhiteList::SetSender(const std::string& sender) {
    FSender = sender;
    FDomain = SenderDomain(sender);
    FEmailItem->setText(kEmailItemCaption + Bracketed(sender));
    FDomainItem->setText(kDomainItemCaption + Bracketed(FDomain));
}

std::string TfrmAddToWhiteList::Choice() const { return FDomainItem->isChecked() ? FDomain : FSender; }

}  // namespace mainwindow
