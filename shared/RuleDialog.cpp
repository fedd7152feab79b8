/*
 * Builds the block and unblock dialogs on one base. TfrmRuleMsg's constructor makes the group of
 * three boxes and the subject label. Each subclass constructor then adds its buttons, ties them to
 * the dialog's result codes and calls Arrange last. Decorate fills in the texts before the dialog
 * is shown, and GetBlockType reads the ticks after it closes. The free helpers read the web site's
 * folder from the Main settings section and open help pages there.
 */
#include "shared/RuleDialog.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "platform/Settings.h"
#include "shared/FormAddToFilters.h"
#include "shared/MessageBox.h"

namespace shared {

namespace {

// Each box finishes the group's sentence ("Block messages that ..."), so each begins in lower case.
constexpr const char* kDomainCaption = "are sent from the same domain";
constexpr const char* kSubjectCaption = "have the same subject";
// Shown only until Decorate replaces the label's text.
constexpr const char* kSubjectDesignCaption = "()";

QCheckBox* CheckBox(QWidget* parent, const char* name, const char* caption, bool ticked) {
    auto* box = new QCheckBox(caption, parent);
    box->setObjectName(name);
    box->setChecked(ticked);
    return box;
}

constexpr const char* kBlockGroupCaption = "Block messages that";
constexpr const char* kUnblockGroupCaption = "Allow messages that";
constexpr const char* kBlockHelpPage = "help.asp?section=block";
constexpr const char* kUnblockHelpPage = "help.asp?section=unblock";
// The global list service's address in the Main section; empty when there is none.
constexpr const char* kListServiceBaseUrlKey = "ListServiceBaseUrl";

}  // namespace

QString Bracketed(const std::string& text) { return " (" + QString::fromStdString(text) + ")"; }

// Read afresh on each call, so a changed setting counts for the next page opened; without the key
// the default folder is used.
QString WebSiteUrl() {
    return QString::fromStdString(
        platform::TSettingsSection::ForReading(platform::kSectionMain).ReadText("WebSiteUrl", kDefaultWebSiteUrl));
}

// The page is appended to the folder text as it stands, so the folder must end in "/" for
// "help.asp" to land inside it.
void OpenWebPage(const char* page) { QDesktopServices::openUrl(QUrl(WebSiteUrl() + page)); }

void MakeFixedDialog(QDialog& dialog, const char* name, const char* caption) {
    dialog.setObjectName(name);
    dialog.setWindowTitle(caption);
    dialog.setWindowFlags(kFixedDialogFlags);
}

QPushButton* DialogButton(QWidget* parent, const char* name, const char* caption) {
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(name);
    return button;
}

// Sender and subject start ticked and domain does not. The boxes and the label are children of
// GroupBox1, so Qt deletes them with the dialog.
TfrmRuleMsg::TfrmRuleMsg(const char* objectName, const char* caption, const char* groupCaption, const char* fromCaption,
                         QWidget* parent)
    : QDialog(parent) {
    MakeFixedDialog(*this, objectName, caption);
    GroupBox1 = new QGroupBox(groupCaption, this);
    GroupBox1->setObjectName("GroupBox1");
    cbxFrom = CheckBox(GroupBox1, "cbxFrom", fromCaption, true);
    cbxDomain = CheckBox(GroupBox1, "cbxDomain", kDomainCaption, false);
    cbxSubject = CheckBox(GroupBox1, "cbxSubject", kSubjectCaption, true);
    labSubject = new QLabel(kSubjectDesignCaption, GroupBox1);
    labSubject->setObjectName("labSubject");
    // The subject comes from the message: shown as it is, never as markup that could name a file or an image.
    labSubject->setTextFormat(Qt::PlainText);
    labSubject->setWordWrap(true);
    // Two lines high, indented under its box.
    labSubject->setFixedHeight(2 * labSubject->fontMetrics().lineSpacing());
    labSubject->setContentsMargins(20, 0, 0, 0);
    auto* group = new QVBoxLayout(GroupBox1);
    group->addWidget(cbxFrom);
    group->addWidget(cbxDomain);
    group->addWidget(cbxSubject);
    group->addWidget(labSubject);
    // The stretch keeps the boxes at the top when the buttons on the right make the group taller.
    group->addStretch();
}

// Gives the dialog its layout, so each subclass constructor calls it once, after its buttons
// exist.
void TfrmRuleMsg::Arrange(std::initializer_list<QPushButton*> buttons) {
    auto* right = new QVBoxLayout;
    for (QPushButton* button : buttons) right->addWidget(button);
    right->addStretch();
    auto* layout = new QHBoxLayout(this);
    GroupBox1->setMinimumWidth(320);
    // Stretch factor 1 gives the group any width the button column leaves.
    layout->addWidget(GroupBox1, 1);
    layout->addLayout(right);
    // The dialog takes the layout's size hint and cannot be resized by the user; when Decorate
    // lengthens the captions, the dialog grows with them.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void TfrmRuleMsg::Decorate(const std::string& sender, const std::string& domain, const std::string& subject) {
    // Appends to the caption as it stands, so a second call would add a second bracket.
    cbxFrom->setText(cbxFrom->text() + Bracketed(sender));
    cbxDomain->setText(cbxDomain->text() + Bracketed(domain));
    // Replaces the "()" placeholder rather than appending. The label is plain text, so the subject
    // shows literally.
    labSubject->setText("(" + QString::fromStdString(subject) + ")");
}

int TfrmRuleMsg::GetBlockType(const std::string& sender, const std::string& domain, const std::string& subject) const {
    // Reads the ticks at the moment of the call and hands them, with the texts, to BlockTypeOf;
    // called after the dialog closes, it gives the user's final choice.
    return BlockTypeOf(cbxFrom->isChecked(), sender, cbxDomain->isChecked(), domain, cbxSubject->isChecked(), subject);
}

TfrmBlockRule::TfrmBlockRule(const char* objectName, const char* caption, const char* fromCaption, QWidget* parent)
    : TfrmRuleMsg(objectName, caption, kBlockGroupCaption, fromCaption, parent) {
    Button1 = DialogButton(this, "Button1", "Global Block");
    Button2 = DialogButton(this, "Button2", "Private Block");
    Button3 = DialogButton(this, "Button3", "Cancel");
    Button4 = DialogButton(this, "Button4", "Help");
    // Global Block asks the global list service; without one configured a private block is what Enter means.
    const bool listService =
        !platform::TSettingsSection::ForReading(platform::kSectionMain).ReadText(kListServiceBaseUrlKey, "").empty();
    (listService ? Button1 : Button2)->setDefault(true);
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
    // mrYes (6) lies apart from Accepted (1) and Rejected (0), so the caller can tell the two
    // block kinds apart from exec's result.
    connect(Button2, &QPushButton::clicked, this, [this] { done(mrYes); });
    connect(Button3, &QPushButton::clicked, this, &QDialog::reject);
    connect(Button4, &QPushButton::clicked, this, &TfrmBlockRule::Button4Click);
    Arrange({Button1, Button2, Button3, Button4});
}

void TfrmBlockRule::Button4Click() { OpenWebPage(kBlockHelpPage); }

TfrmUnblockRule::TfrmUnblockRule(const char* objectName, const char* caption, const char* fromCaption,
                                 const TUnblockButtonNames& names, QWidget* parent)
    : TfrmRuleMsg(objectName, caption, kUnblockGroupCaption, fromCaption, parent) {
    butUnblock = DialogButton(this, names.Unblock, "Unblock");
    butCancel = DialogButton(this, names.Cancel, "Cancel");
    butHelp = DialogButton(this, names.Help, "Help");
    butUnblock->setDefault(true);
    connect(butUnblock, &QPushButton::clicked, this, &QDialog::accept);
    connect(butCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(butHelp, &QPushButton::clicked, this, &TfrmUnblockRule::HelpClick);
    Arrange({butUnblock, butCancel, butHelp});
}

void TfrmUnblockRule::HelpClick() { OpenWebPage(kUnblockHelpPage); }

}  // namespace shared
