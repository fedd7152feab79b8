/*
 * Builds the Settings dialog's four tab pages, fills their controls from the stored settings, and
 * writes them back to the stored settings and to the proxy's in-memory copy (FServer.Settings).
 * The usual order is construction, then LoadSettings, then SaveSettings once the user confirms.
 * Several settings are bit sums or numbers, so LoadSettings decodes them into checkboxes and radio
 * buttons and SaveSettings encodes them again, and the two must agree. The Learning page reads the
 * classifier's figures directly through ShowLessons. Forgetting them runs on the rule queue, and a
 * completion callback refreshes the page and reports a failure.
 */
#include "mainwindow/FormOptions.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <memory>

#include "platform/Registry.h"
#include "platform/Secrets.h"
#include "platform/Settings.h"
#include "proxy/ProxyState.h"
#include "shared/BackgroundQueue.h"
#include "shared/EngineBinding.h"
#include "shared/Help.h"
#include "shared/MessageBox.h"

namespace mainwindow {

namespace {

constexpr const char* kCaption = "Settings";
constexpr QSize kClientSize(472, 298);
constexpr const char* kDefaultSubjectPrefix = "JUNKMAIL:";
constexpr int kFilteringPage = 1;
constexpr const char* kListServiceBaseUrl = "ListServiceBaseUrl";

// The Learning page's texts.
constexpr const char* kForgetCaption = "Forget what was learned";
constexpr const char* kNoFigure = "-";
constexpr const char* kLessonsSource =
    "It learns only from you: from Block and Unblock, from mail you move into or out of the spam box, and from "
    "good mail you leave in your inbox for two days.";
constexpr const char* kLessonsUnknown =
    "What the classifier has learned cannot be read now: this engine has no classifier, or its store is busy "
    "or damaged.";
constexpr const char* kTrusted = "Trusted: it calls junk what it scores as junk.";
constexpr const char* kStillLearning =
    "Still learning: it calls nothing junk until it has %1 junk and %2 good lessons.";
constexpr const char* kForgetQuestion =
    "Forget what the classifier has learned?\n\nIts %1 junk and %2 good lessons are lost, and it calls nothing "
    "junk until it has learned %3 junk and %4 good lessons again.\n\nYour block and unblock rules and your "
    "whitelist stay as they are.";
constexpr const char* kForgetFailed =
    "Nothing was forgotten: the classifier's store could not be changed. It may be busy; try again in a moment.";

// The address as stored: without surrounding blanks, and ending in "/" so that the engine's request names
// (base address followed by "checkurl.asp") land in its folder.
std::string StoredBaseUrl(const QString& typed) {
    std::string url = typed.trimmed().toStdString();
    if (!url.empty() && url.back() != '/') url += '/';
    return url;
}

// Returns the same pointer, so that naming can be nested inside Add or a layout call.
template <class T>
T* Named(T* widget, const char* name) {
    widget->setObjectName(name);
    return widget;
}

// The group gets a vertical layout here, which Add and AddLabelled rely on. The page must already
// have a layout, which NewPage gives it.
QGroupBox* Group(QWidget* page, const char* name, const char* caption) {
    auto* group = Named(new QGroupBox(caption, page), name);
    new QVBoxLayout(group);
    page->layout()->addWidget(group);
    return group;
}

template <class T>
T* Add(QGroupBox* group, T* widget) {
    group->layout()->addWidget(widget);
    return widget;
}

QWidget* NewPage(const char* name) {
    auto* page = new QWidget;
    page->setObjectName(name);
    new QVBoxLayout(page);
    return page;
}

QLineEdit* MaskedEdit(QWidget* parent, const char* name) {
    auto* edit = Named(new QLineEdit(parent), name);
    edit->setEchoMode(QLineEdit::Password);
    // Each character shows as "*".
    edit->setStyleSheet("lineedit-password-character: 42");
    return edit;
}

// A labelled edit on one line of `group`.
void AddLabelled(QGroupBox* group, const char* labelName, const char* caption, QLineEdit* edit) {
    auto* line = new QHBoxLayout;
    line->addWidget(Named(new QLabel(caption, group), labelName));
    line->addWidget(edit, 1);
    // This cast holds because Group always gives a group a QVBoxLayout.
    static_cast<QVBoxLayout*>(group->layout())->addLayout(line);
}

}  // namespace

TfrmOptions::TfrmOptions(proxy::TdmPop3Server& server, QWidget* parent) : QDialog(parent), FServer(server) {
    setObjectName("frmOptions");
    setWindowTitle(kCaption);
    setWindowFlags(shared::kFixedDialogFlags);
    PageControl1 = Named(new QTabWidget(this), "PageControl1");
    // The page order sets the tab indexes: Filtering is created second so that it sits at
    // kFilteringPage (1), and the two must change together.
    CreateGeneralPage();
    CreateFilteringPage();
    CreateSpamActionPage();
    CreateLearningPage();
    // The filtering page is never shown; its controls are loaded and stored all the same.
    PageControl1->setTabVisible(kFilteringPage, false);
    PageControl1->setCurrentIndex(0);

    butOK = Named(new QPushButton("OK", this), "butOK");
    butOK->setDefault(true);
    butCancel = Named(new QPushButton("Cancel", this), "butCancel");
    Button4 = Named(new QPushButton("Help", this), "Button4");
    // OK and Cancel only end the dialog as accepted or rejected; nothing in the constructor stores
    // anything.
    connect(butOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(butCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(Button4, &QPushButton::clicked, this, [this] { shared::OpenHelp(this, shared::kHelpSettings); });
    auto* buttons = new QVBoxLayout;
    buttons->addWidget(butOK);
    buttons->addWidget(butCancel);
    buttons->addWidget(Button4);
    buttons->addStretch();
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(PageControl1, 1);
    layout->addLayout(buttons);
    // The designed size, or what this desktop's fonts need when that is more.
    setFixedSize(sizeHint().expandedTo(kClientSize));
}

void TfrmOptions::CreateGeneralPage() {
    tsGeneral = NewPage("tsGeneral");
    QGroupBox* icon = Group(tsGeneral, "GroupBox2", "Taskbar Icon");
    rbIconDisabled = Add(icon, Named(new QRadioButton("Disabled", icon), "rbIconDisabled"));
    rbIconShowNewMail = Add(icon, Named(new QRadioButton("Report New Email", icon), "rbIconShowNewMail"));
    rbIconShowNewMailAndSpam =
        Add(icon, Named(new QRadioButton("Report New Email and Spam", icon), "rbIconShowNewMailAndSpam"));
    cbIconReset = Add(icon, Named(new QCheckBox("Reset Icon when Varnok window is closed", icon), "cbIconReset"));
    // These design defaults match the read defaults in LoadSettings: IconState 1 selects this
    // button.
    rbIconShowNewMail->setChecked(true);
    QGroupBox* authentication = Group(tsGeneral, "GroupBox1", "Authentication");
    cbUsePassword = Add(authentication,
                        Named(new QCheckBox("Ask for password when opening Varnok", authentication), "cbUsePassword"));
    edtLoginPassword = MaskedEdit(authentication, "edtLoginPassword");
    AddLabelled(authentication, "Label1", "Password", edtLoginPassword);
    QGroupBox* globalList = Group(tsGeneral, "GroupBox9", "Global Block List");
    edtListServiceBaseUrl = Named(new QLineEdit(globalList), "edtListServiceBaseUrl");
    edtListServiceBaseUrl->setPlaceholderText("none, e.g. http://lists.example:8080/varnok/");
    AddLabelled(globalList, "Label4", "Service address", edtListServiceBaseUrl);
    static_cast<QVBoxLayout*>(tsGeneral->layout())->addStretch();
    PageControl1->addTab(tsGeneral, "General");
}

void TfrmOptions::CreateFilteringPage() {
    tsFiltering = NewPage("tsFiltering");
    QGroupBox* methods = Group(tsFiltering, "GroupBox7", "Active filter methods");
    auto box = [](QGroupBox* group, const char* name, const char* caption, bool ticked) {
        auto* b = Add(group, Named(new QCheckBox(caption, group), name));
        b->setChecked(ticked);
        return b;
    };
    // All four ticked gives the FilterActive default of 15 (1+2+4+8), and sender plus subject
    // below gives the DefaultBlock default of 5 (1+4).
    cbFilterWhiteList = box(methods, "cbFilterWhiteList", "Whitelist", true);
    cbFilterGlobalBlock = box(methods, "cbFilterGlobalBlock", "Global Block List", true);
    cbFilterPrivateBlock = box(methods, "cbFilterPrivateBlock", "Private Block List", true);
    cbFilterPrivateUnblock = box(methods, "cbFilterPrivateUnblock", "Unblock list", true);
    QGroupBox* fields = Group(tsFiltering, "GroupBox8", "Default fields in Block/Unblock request");
    cbDefaultSender = box(fields, "cbDefaultSender", "Sender info", true);
    cbDefaultDomain = box(fields, "cbDefaultDomain", "Domain info", false);
    cbDefaultSubject = box(fields, "cbDefaultSubject", "Subject", true);
    PageControl1->addTab(tsFiltering, "Filtering");
}

void TfrmOptions::CreateSpamActionPage() {
    tsSpamAction = NewPage("tsSpamAction");
    QGroupBox* action = Group(tsSpamAction, "GroupBox3", "Action to perform when spam is received");
    rbSpamReceiveIgnore = Add(action, Named(new QRadioButton("Do nothing", action), "rbSpamReceiveIgnore"));
    // This button is placed in a row with its edit instead of going through Add. It still has
    // `action` as its parent, so it stays mutually exclusive with the other three spam radio
    // buttons.
    rbSpamReceiveMark = Named(new QRadioButton("Mark Subject with the text:", action), "rbSpamReceiveMark");
    edtSubjectPrefix = Named(new QLineEdit(kDefaultSubjectPrefix, action), "edtSubjectPrefix");
    auto* mark = new QHBoxLayout;
    mark->addWidget(rbSpamReceiveMark);
    mark->addWidget(edtSubjectPrefix, 1);
    static_cast<QVBoxLayout*>(action->layout())->addLayout(mark);
    rbSpamReceiveLocalDelete =
        Add(action, Named(new QRadioButton("Keep in the spam box", action), "rbSpamReceiveLocalDelete"));
    rbSpamReceiveRemoteDelete = Add(
        action, Named(new QRadioButton("Remote Delete (No backups available)", action), "rbSpamReceiveRemoteDelete"));
    auto* guessKept = Add(action, Named(new QLabel("Junk that only the classifier caught is never deleted: it stays "
                                                   "in the spam box, where Unblock gives it back.",
                                                   action),
                                        "lblRemoteDeleteKeepsGuesses"));
    guessKept->setWordWrap(true);
    guessKept->setIndent(20);
    cbAutoSendError = Add(
        action,
        Named(new QCheckBox("Respond with an Unknown User message when spam is received", action), "cbAutoSendError"));
    // This is the design default; it matches the hsLocalDelete default that LoadSettings reads.
    rbSpamReceiveLocalDelete->setChecked(true);
    QGroupBox* login = Group(tsSpamAction, "GroupBox4", "Settings to access spam with a Pop3 email client");
    edtSpamUserName = Named(new QLineEdit(login), "edtSpamUserName");
    edtSpamPassword = MaskedEdit(login, "edtSpamPassword");
    AddLabelled(login, "Label2", "User Name", edtSpamUserName);
    AddLabelled(login, "Label3", "Password", edtSpamPassword);
    PageControl1->addTab(tsSpamAction, "Spam Handling");
}

void TfrmOptions::CreateLearningPage() {
    tsLearning = NewPage("tsLearning");
    QGroupBox* lessons = Group(tsLearning, "GroupBox10", "What the classifier has learned from you");
    auto* figures = new QGridLayout;
    // Column 1 holds the values and takes the spare width.
    figures->setColumnStretch(1, 1);
    // Each call appends a caption and value row below the rows already in the grid. The value
    // starts as kNoFigure until ShowLessons fills it, and it can be selected so the figure can be
    // copied.
    auto figure = [&](const char* labelName, const char* caption, const char* name) {
        const int row = figures->rowCount();
        figures->addWidget(Named(new QLabel(caption, lessons), labelName), row, 0);
        auto* value = Named(new QLabel(kNoFigure, lessons), name);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        figures->addWidget(value, row, 1);
        return value;
    };
    labJunkLessons = figure("Label5", "Junk lessons:", "labJunkLessons");
    labGoodLessons = figure("Label6", "Good lessons:", "labGoodLessons");
    labTokens = figure("Label7", "Words known:", "labTokens");
    labStoreSize = figure("Label8", "Store size:", "labStoreSize");
    static_cast<QVBoxLayout*>(lessons->layout())->addLayout(figures);
    labLessonsState = Add(lessons, Named(new QLabel(lessons), "labLessonsState"));
    labLessonsState->setWordWrap(true);
    auto* about = Add(lessons, Named(new QLabel(kLessonsSource, lessons), "labLessonsSource"));
    about->setWordWrap(true);
    butForgetLessons = Named(new QPushButton(kForgetCaption, lessons), "butForgetLessons");
    connect(butForgetLessons, &QPushButton::clicked, this, &TfrmOptions::butForgetLessonsClick);
    auto* forget = new QHBoxLayout;
    forget->addWidget(butForgetLessons);
    forget->addStretch();
    static_cast<QVBoxLayout*>(lessons->layout())->addLayout(forget);
    static_cast<QVBoxLayout*>(tsLearning->layout())->addStretch();
    PageControl1->addTab(tsLearning, "Learning");
}

void TfrmOptions::ShowLessons() {
    const std::optional<TLessons> lessons = shared::EngineLessons();
    // Forgetting is offered only when the figures could be read.
    butForgetLessons->setEnabled(lessons.has_value());
    if (!lessons) {
        for (QLabel* value : {labJunkLessons, labGoodLessons, labTokens, labStoreSize}) value->setText(kNoFigure);
        labLessonsState->setText(kLessonsUnknown);
        return;
    }
    // The default locale groups the digits, for example 12345 shows as "12,345" in an English
    // locale.
    const QLocale locale;
    labJunkLessons->setText(locale.toString(lessons->Junk));
    labGoodLessons->setText(locale.toString(lessons->Good));
    labTokens->setText(locale.toString(lessons->Tokens));
    // One decimal in SI units: for example, 1,500,000 bytes shows as "1.5 MB".
    labStoreSize->setText(locale.formattedDataSize(lessons->StoreSize, 1, QLocale::DataSizeSIFormat));
    // Both counts must reach their thresholds. For example, 250 junk against 200 needed but 150
    // good against 200 needed still gives the "still learning" text, filled with 200 and 200.
    const bool trusted = lessons->Junk >= lessons->JunkToTrust && lessons->Good >= lessons->GoodToTrust;
    labLessonsState->setText(trusted ? QString(kTrusted)
                                     : QString(kStillLearning).arg(lessons->JunkToTrust).arg(lessons->GoodToTrust));
}

void TfrmOptions::butForgetLessonsClick() {
    // The figures are read again so that the question quotes current numbers. If they cannot be
    // read, ShowLessons shows the unknown state and turns the button off.
    const std::optional<TLessons> lessons = shared::EngineLessons();
    if (!lessons) {
        ShowLessons();
        return;
    }
    const QString question = QString(kForgetQuestion)
                                 .arg(lessons->Junk)
                                 .arg(lessons->Good)
                                 .arg(lessons->JunkToTrust)
                                 .arg(lessons->GoodToTrust);
    if (shared::TMessageBox::Question(this, shared::kConfirmCaption, question) != QMessageBox::Yes) return;
    // This keeps a second click from queuing another forget while one is pending. The button comes
    // back through ShowLessons in the completion, and only if the figures can be read.
    butForgetLessons->setEnabled(false);
    // Behind the lessons the windows queued before: a Block given just before is forgotten too, never learned
    // after the store was emptied.
    auto forgotten = std::make_shared<bool>(false);
    shared::RuleQueue().Post([forgotten] { *forgotten = shared::EngineForgetLessons(); }, this,
                             [this, forgotten](std::exception_ptr) {
                                 // The exception_ptr is ignored; the outcome is judged only by the
                                 // flag. The signal is emitted after the refresh and any error
                                 // box, whatever the outcome.
                                 ShowLessons();
                                 if (!*forgotten)
                                     shared::TMessageBox::Critical(this, shared::kErrorCaption, kForgetFailed);
                                 emit ForgetLessonsDone();
                             });
}

namespace {

// A button group turns off its buttons only when it is not exclusive.
void TurnAllOff(std::initializer_list<QRadioButton*> buttons) {
    // This lets a stored value that matches no button leave the whole group unticked instead of
    // keeping the design default.
    for (QRadioButton* button : buttons) {
        button->setAutoExclusive(false);
        button->setChecked(false);
        button->setAutoExclusive(true);
    }
}

}  // namespace

void TfrmOptions::LoadSettings() {
    using platform::TSettingsSection;
    // Both sections are opened for reading before the key is checked; their values are used only
    // when the key exists.
    TSettingsSection pop3 = TSettingsSection::ForReading(platform::kSectionPop3);
    TSettingsSection main = TSettingsSection::ForReading(platform::kSectionMain);
    // Without the settings key the controls keep their design state.
    if (platform::TRegistry().KeyExists(platform::kSettingsKey)) {
        // The proxy's copy is updated only when the key exists; otherwise it keeps whatever it
        // held before.
        proxy::TProxySettings& s = FServer.Settings;
        s.IconReset = pop3.ReadBool("IconReset", true);
        // ForceLogin has no field in the proxy settings; it lives only in the checkbox.
        bool forceLogin = pop3.ReadBool("ForceLogin", false);
        s.AutoSendError = main.ReadBool("AutoSendError", false);
        s.SubjectPrefix = pop3.ReadText("SubjectPrefix", kDefaultSubjectPrefix);
        s.IconState = pop3.ReadInteger("IconState", 1);
        s.FilterActive = pop3.ReadInteger("FilterActive", 15);
        s.DefaultBlock = pop3.ReadInteger("DefaultBlock", 5);
        s.HandleSpam = static_cast<uint16_t>(pop3.ReadInteger("HandleSpam", proxy::hsLocalDelete));
        s.Active = pop3.ReadBool("Active", true);
        // SaveSettings writes Active as HandleSpam != hsDoNothing, so this keeps the two values
        // consistent on a round trip.
        if (!s.Active) s.HandleSpam = proxy::hsDoNothing;

        cbUsePassword->setChecked(forceLogin);
        TurnAllOff({rbIconDisabled, rbIconShowNewMail, rbIconShowNewMailAndSpam});
        // IconState values other than 0, 1 and 2 leave all three icon buttons unticked.
        if (s.IconState == 0) rbIconDisabled->setChecked(true);
        if (s.IconState == 1) rbIconShowNewMail->setChecked(true);
        if (s.IconState == 2) rbIconShowNewMailAndSpam->setChecked(true);
        cbIconReset->setChecked(s.IconReset);
        // From the highest bit down by comparing and subtracting: a stored value above 15 ticks all four.
        int filter = s.FilterActive;
        // For example, 13 (8+4+1) ticks Unblock, Private Block and Whitelist but not Global Block.
        // A negative value ticks only Whitelist, because it fails every comparison but is not
        // zero.
        cbFilterPrivateUnblock->setChecked(filter > 7);
        if (filter > 7) filter -= 8;
        cbFilterPrivateBlock->setChecked(filter > 3);
        if (filter > 3) filter -= 4;
        cbFilterGlobalBlock->setChecked(filter > 1);
        if (filter > 1) filter -= 2;
        cbFilterWhiteList->setChecked(filter != 0);
        int fields = s.DefaultBlock;
        // For example, the default of 5 ticks Subject (5 > 3, leaving 1) and Sender, but not
        // Domain.
        cbDefaultSubject->setChecked(fields > 3);
        if (fields > 3) fields -= 4;
        cbDefaultDomain->setChecked(fields > 1);
        if (fields > 1) fields -= 2;
        cbDefaultSender->setChecked(fields != 0);
        TurnAllOff({rbSpamReceiveIgnore, rbSpamReceiveMark, rbSpamReceiveLocalDelete, rbSpamReceiveRemoteDelete});
        // spam[s.HandleSpam] picks a button by number, so this order must follow the numbering of
        // hsDoNothing, hsMarkSubject, hsLocalDelete and hsRemoteDelete that SaveSettings uses by
        // name.
        QRadioButton* spam[] = {rbSpamReceiveIgnore, rbSpamReceiveMark, rbSpamReceiveLocalDelete,
                                rbSpamReceiveRemoteDelete};
        // HandleSpam is unsigned, so only values above hsRemoteDelete need the check; such values
        // leave all four buttons off.
        if (s.HandleSpam <= proxy::hsRemoteDelete) spam[s.HandleSpam]->setChecked(true);
        edtSubjectPrefix->setText(QString::fromStdString(s.SubjectPrefix));
        cbAutoSendError->setChecked(s.AutoSendError);
        // This field is not loaded into the proxy settings; it is shown exactly as stored.
        edtListServiceBaseUrl->setText(QString::fromStdString(main.ReadText(kListServiceBaseUrl, "")));
    }
    // These steps run even without the settings key, so the figures and the spam-box user name
    // always show. The spam-box password is fetched but never put into its edit.
    ShowLessons();
    std::string spamUserName, spamPassword;
    FServer.GetSpamBoxLogin(proxy::CurrentUserId, spamUserName, spamPassword);
    edtSpamUserName->setText(QString::fromStdString(spamUserName));
}

void TfrmOptions::SaveSettings() {
    proxy::TProxySettings& s = FServer.Settings;
    // -1 is stored when no icon button is ticked, which can follow a LoadSettings that matched
    // none.
    s.IconState = -1;
    if (rbIconDisabled->isChecked()) s.IconState = 0;
    if (rbIconShowNewMail->isChecked()) s.IconState = 1;
    if (rbIconShowNewMailAndSpam->isChecked()) s.IconState = 2;
    s.IconReset = cbIconReset->isChecked();
    // For example, Whitelist plus Private Block gives 1+4 = 5. The bit values mirror the
    // comparisons in LoadSettings.
    s.FilterActive = (cbFilterWhiteList->isChecked() ? 1 : 0) + (cbFilterGlobalBlock->isChecked() ? 2 : 0) +
                     (cbFilterPrivateBlock->isChecked() ? 4 : 0) + (cbFilterPrivateUnblock->isChecked() ? 8 : 0);
    s.DefaultBlock = (cbDefaultSender->isChecked() ? 1 : 0) + (cbDefaultDomain->isChecked() ? 2 : 0) +
                     (cbDefaultSubject->isChecked() ? 4 : 0);
    // If no spam button is ticked, the value stays hsDoNothing, and Active is then written as
    // false.
    s.HandleSpam = proxy::hsDoNothing;
    if (rbSpamReceiveMark->isChecked()) s.HandleSpam = proxy::hsMarkSubject;
    if (rbSpamReceiveLocalDelete->isChecked()) s.HandleSpam = proxy::hsLocalDelete;
    if (rbSpamReceiveRemoteDelete->isChecked()) s.HandleSpam = proxy::hsRemoteDelete;
    // The proxy's copy is updated before any write, so it holds the dialog's values even when a
    // write below fails.
    s.SubjectPrefix = edtSubjectPrefix->text().toStdString();
    s.AutoSendError = cbAutoSendError->isChecked();

    using platform::TSettingsSection;
    TSettingsSection pop3 = TSettingsSection::ForWriting(platform::kSectionPop3);
    TSettingsSection main = TSettingsSection::ForWriting(platform::kSectionMain);
    // The stored login password: a typed one replaces it as a hash; a clear text of an earlier installation
    // is replaced by its hash.
    auto writeLoginPassword = [&] {
        // The lambda returns the write's success so it can join the chain below. An empty edit
        // means "keep the stored password", and in that case only an old clear-text value is
        // rewritten as a hash.
        std::string typed = edtLoginPassword->text().toStdString();
        if (!typed.empty()) return pop3.WriteText("LoginPassword", platform::HashPassword(typed));
        std::string stored = pop3.ReadText("LoginPassword", "");
        if (stored.empty() || platform::IsPasswordHash(stored)) return true;
        return pop3.WriteText("LoginPassword", platform::HashPassword(stored));
    };
    // Written in this order; the first write that fails ends the writing.
    (void)(pop3.IsOpen() && main.IsOpen() && pop3.WriteBool("IconReset", s.IconReset) &&
           pop3.WriteBool("ForceLogin", cbUsePassword->isChecked()) &&
           main.WriteBool("AutoSendError", s.AutoSendError) && writeLoginPassword() &&
           pop3.WriteText("SubjectPrefix", s.SubjectPrefix) && pop3.WriteInteger("IconState", s.IconState) &&
           pop3.WriteInteger("FilterActive", s.FilterActive) && pop3.WriteInteger("DefaultBlock", s.DefaultBlock) &&
           pop3.WriteInteger("DefaultUnBlock", s.DefaultBlock) && pop3.WriteInteger("HandleSpam", s.HandleSpam) &&
           pop3.WriteBool("Active", s.HandleSpam != proxy::hsDoNothing) &&
           main.WriteText(kListServiceBaseUrl, StoredBaseUrl(edtListServiceBaseUrl->text())));
    // The spam-box login is set even when the settings writes stopped early.
    FServer.SetSpamBoxLogin(proxy::CurrentUserId, edtSpamUserName->text().toStdString(),
                            edtSpamPassword->text().toStdString());
}

}  // namespace mainwindow
