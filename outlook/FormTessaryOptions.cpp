/*
 * Builds the options page's widgets in code, loads them from the add-in's flags, the whitelist
 * file and the engine's rule lists, and writes each change back as it happens. The constructor
 * puts a tab bar above pnlSpace, whose vertical layout holds four panels, and TabControl1Change
 * shows only the panel whose position matches the tab index. FormCreate must follow the
 * constructor to load the data. It notes whether an existing whitelist file failed to read, and
 * SaveWhiteList refuses to write while that is so. The Add and Remove buttons of both rule tabs
 * share two slots that choose the list by the current tab.
 */
#include "outlook/FormTessaryOptions.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QTabBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <array>
#include <filesystem>
#include <stdexcept>
#include <tuple>

#include "outlook/AddinModule.h"
#include "outlook/TessaryOutlookApi.h"
#include "shared/EngineBinding.h"
#include "shared/Guarded.h"
#include "shared/MessageBox.h"
#include "shared/Pictures.h"
#include "shared/RuleDialog.h"
#include "shared/RuleListView.h"

namespace outlook {

namespace {

constexpr const char* kOptionsCaption = "Varnok: Options";
constexpr QSize kOptionsSize(418, 386);
constexpr const char* kLocalFiltersCaption = "Varnok: Local Filters";
constexpr QSize kLocalFiltersSize(381, 384);
// The form's font: 8-point sans-serif.
constexpr const char* kFontFamily = "Sans Serif";
constexpr int kFontPoints = 8;

constexpr const char* kUseTessoryCaption = "Use Varnok to filter received junk mail";
constexpr const char* kSendErrorCaption = "Automatically send an error message";
constexpr const char* kWebsiteCaption = "Visit the Varnok Website";
constexpr const char* kWebsitePage = "index.asp";
constexpr const char* kAlreadyMember = "This email address is already on the whitelist.";
constexpr const char* kEngineLoaded = "Engine loaded!";
constexpr const char* kWhiteListUnreadable = "The whitelist could not be read and is not written over: ";
// The title of a plain message box of the add-in.
constexpr const char* kProductCaption = "Varnok";

// The tabs of TabControl1, in order.
enum TTab { tabGeneral, tabWhiteList, tabLocalBlocks, tabLocalUnblocks };
// The order must match TTab, because TabControl1Change, sbAddClick and sbRemoveClick compare the
// tab index with TTab values; a new tab needs a new caption, enum value and entry in the panels
// array.
constexpr const char* kTabCaptions[] = {"General", "WhiteList", "Local Blocks", "Local Unblocks"};

// The rule lists' button bars and their buttons.
constexpr int kButtonBarHeight = 41;
constexpr QSize kRuleButtonSize(81, 29);
constexpr int kAddButtonLeft = 216;
constexpr int kBlockRemoveLeft = 304;
constexpr int kUnblockRemoveLeft = 303;
constexpr int kButtonTop = 8;

// Puts `widget` at its designed place and size, grown where this desktop's font needs more room.
void Place(QWidget* widget, int x, int y, int width, int height) {
    // The designed size is a floor and the size hint can only enlarge it: a 273 x 17 check box
    // whose hint is 300 x 19 gets 300 x 19, and one whose hint is 200 x 15 keeps 273 x 17.
    const QSize needed = widget->sizeHint();
    widget->setGeometry(x, y, std::max(width, needed.width()), std::max(height, needed.height()));
}

// Returns the same pointer with its own type, so a widget can be named in the expression that
// creates it.
template <class TWidget>
TWidget* Named(TWidget* widget, const char* name) {
    widget->setObjectName(name);
    return widget;
}

// A panel of pnlSpace, without a bevel.
QWidget* TabPanel(QWidget* space, const char* name) {
    auto* panel = Named(new QWidget(space), name);
    // pnlSpace must already have its QVBoxLayout, which the constructor makes before the first
    // panel; without it layout() returns null.
    space->layout()->addWidget(panel);
    return panel;
}

// A flat button with its picture (dimmed while disabled) beside its caption.
QToolButton* SpeedButton(QWidget* parent, const char* name, const char* caption, shared::TPicture picture) {
    auto* button = Named(new QToolButton(parent), name);
    button->setText(caption);
    button->setIcon(shared::PictureIcon(picture));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);
    return button;
}

// A report-style list of rules: one column "Filter" as wide as the list, read-only, no sorting by the header.
QTreeWidget* RuleListView(QWidget* panel, const char* name) {
    auto* view = Named(new QTreeWidget(panel), name);
    view->setHeaderLabels({"Filter"});
    view->setRootIsDecorated(false);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    // With the header not clickable and the last section stretched, the single column always fills
    // the list's width and can't be sorted.
    view->header()->setSectionsClickable(false);
    view->header()->setStretchLastSection(true);
    return view;
}

// The bar at the bottom of a rule list's panel.
QWidget* ButtonBar(QWidget* panel, const char* name) {
    auto* bar = Named(new QWidget(panel), name);
    // The fixed height makes the panel's vertical layout give all the remaining height to the rule
    // list above the bar.
    bar->setFixedHeight(kButtonBarHeight);
    return bar;
}

}  // namespace

TfrmTessaryOptions::TfrmTessaryOptions() {
    setObjectName("frmTessaryOptions");
    setWindowTitle(kOptionsCaption);
    setFont(QFont(kFontFamily, kFontPoints));
    setMinimumSize(kOptionsSize);
    resize(kOptionsSize);

    TabControl1 = Named(new QTabBar(this), "TabControl1");
    for (const char* caption : kTabCaptions) TabControl1->addTab(caption);
    TabControl1->setExpanding(false);
    Place(TabControl1, 8, 8, 393, 25);
    pnlSpace = Named(new QWidget(this), "pnlSpace");
    // pnlSpace keeps this fixed geometry; only the panels inside it are managed by a layout.
    pnlSpace->setGeometry(8, 32, 393, 313);
    auto* space = new QVBoxLayout(pnlSpace);
    space->setContentsMargins(0, 0, 0, 0);

    // General.
    pnlGeneral = TabPanel(pnlSpace, "pnlGeneral");
    auto* GroupBox4 = Named(new QGroupBox("Active", pnlGeneral), "GroupBox4");
    Place(GroupBox4, 8, 0, 377, 49);
    cbxUseTessory = Named(new QCheckBox(kUseTessoryCaption, GroupBox4), "cbxUseTessory");
    Place(cbxUseTessory, 8, 24, 273, 17);
    auto* GroupBox3 = Named(new QGroupBox("Respond to junkmail", pnlGeneral), "GroupBox3");
    Place(GroupBox3, 8, 64, 377, 57);
    cbxSendError = Named(new QCheckBox(kSendErrorCaption, GroupBox3), "cbxSendError");
    Place(cbxSendError, 8, 28, 353, 17);
    auto* GroupBox2 = Named(new QGroupBox("Website", pnlGeneral), "GroupBox2");
    Place(GroupBox2, 8, 136, 377, 45);
    Label1 = Named(new QLabel(kWebsiteCaption, GroupBox2), "Label1");
    Label1->setAlignment(Qt::AlignCenter);
    QFont link = Label1->font();
    link.setUnderline(true);
    Label1->setFont(link);
    QPalette blue = Label1->palette();
    blue.setColor(QPalette::WindowText, Qt::blue);
    Label1->setPalette(blue);
    Label1->setCursor(Qt::PointingHandCursor);
    // Clicks on the label reach eventFilter, which turns a left-button release into Label1Click.
    Label1->installEventFilter(this);
    Place(Label1, 16, 16, 345, 13);

    // WhiteList.
    pnlWhitelist = TabPanel(pnlSpace, "pnlWhitelist");
    auto* GroupBox8 = Named(new QGroupBox("Whitelist", pnlWhitelist), "GroupBox8");
    lbxWhiteList = Named(new QListWidget(GroupBox8), "lbxWhiteList");
    edtAddWhiteList = Named(new QLineEdit(GroupBox8), "edtAddWhiteList");
    SpeedButton4 = SpeedButton(GroupBox8, "SpeedButton4", "Add", shared::TPicture::Add);
    SpeedButton5 = SpeedButton(GroupBox8, "SpeedButton5", "Remove", shared::TPicture::Remove);
    auto* whitelist = new QGridLayout(GroupBox8);
    whitelist->addWidget(lbxWhiteList, 0, 0, 1, 3);
    whitelist->addWidget(edtAddWhiteList, 1, 0);
    whitelist->addWidget(SpeedButton4, 1, 1);
    whitelist->addWidget(SpeedButton5, 1, 2);
    auto* whitelistPanel = new QVBoxLayout(pnlWhitelist);
    whitelistPanel->addWidget(GroupBox8);

    // Local Blocks and Local Unblocks.
    pnlLocalBlocks = TabPanel(pnlSpace, "pnlLocalBlocks");
    lvBlockList = RuleListView(pnlLocalBlocks, "lvBlockList");
    QWidget* Panel1 = ButtonBar(pnlLocalBlocks, "Panel1");
    SpeedButton1 = SpeedButton(Panel1, "SpeedButton1", "Add", shared::TPicture::Add);
    Place(SpeedButton1, kAddButtonLeft, kButtonTop, kRuleButtonSize.width(), kRuleButtonSize.height());
    SpeedButton2 = SpeedButton(Panel1, "SpeedButton2", "Remove", shared::TPicture::Remove);
    Place(SpeedButton2, kBlockRemoveLeft, kButtonTop, kRuleButtonSize.width(), kRuleButtonSize.height());
    pnlUnblock = TabPanel(pnlSpace, "pnlUnblock");
    lvUnblockList = RuleListView(pnlUnblock, "lvUnblockList");
    lvUnblockList->setSelectionBehavior(QAbstractItemView::SelectRows);
    QWidget* Panel2 = ButtonBar(pnlUnblock, "Panel2");
    sbAdd = SpeedButton(Panel2, "sbAdd", "Add", shared::TPicture::Add);
    Place(sbAdd, kAddButtonLeft, kButtonTop, kRuleButtonSize.width(), kRuleButtonSize.height());
    SpeedButton3 = SpeedButton(Panel2, "SpeedButton3", "Remove", shared::TPicture::Remove);
    Place(SpeedButton3, kUnblockRemoveLeft, kButtonTop, kRuleButtonSize.width(), kRuleButtonSize.height());
    // Both rule panels get the same borderless layout, the list above its button bar; the buttons
    // inside each bar keep absolute positions.
    for (auto [panel, view, bar] :
         {std::tuple{pnlLocalBlocks, lvBlockList, Panel1}, std::tuple{pnlUnblock, lvUnblockList, Panel2}}) {
        auto* layout = new QVBoxLayout(panel);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        layout->addWidget(view);
        layout->addWidget(bar);
    }

    connect(TabControl1, &QTabBar::currentChanged, this, &TfrmTessaryOptions::TabControl1Change);
    // QCheckBox::clicked fires only on user action and not on setChecked, so FormCreate can set
    // the boxes without saving the settings.
    connect(cbxUseTessory, &QCheckBox::clicked, this, &TfrmTessaryOptions::cbxUseTessoryClick);
    connect(cbxSendError, &QCheckBox::clicked, this, &TfrmTessaryOptions::cbxSendErrorClick);
    connect(SpeedButton4, &QToolButton::clicked, this, &TfrmTessaryOptions::SpeedButton4Click);
    connect(SpeedButton5, &QToolButton::clicked, this, &TfrmTessaryOptions::sbWhitelistRemoveClick);
    // Both Add buttons, and below both Remove buttons, share one slot that picks the rule list
    // from the current tab.
    for (QToolButton* add : {SpeedButton1, sbAdd})
        connect(add, &QToolButton::clicked, this, &TfrmTessaryOptions::sbAddClick);
    for (QToolButton* remove : {SpeedButton2, SpeedButton3})
        connect(remove, &QToolButton::clicked, this, &TfrmTessaryOptions::sbRemoveClick);
}

void TfrmTessaryOptions::FormCreate() {
    cbxUseTessory->setChecked(OutlookFilterOn);
    cbxSendError->setChecked(AutoErrorReply);
    // The whitelist comes into being with the first entry saved: until then the list is empty. A file that is
    // there but cannot be read shows as an empty list too, and is never written over.
    std::vector<std::string> lines;
    // Reset on each load, so a later FormCreate that reads the file successfully allows saving
    // again.
    FWhiteListUnreadable = false;
    try {
        shared::LoadWhiteListFile(lines);
    } catch (const std::exception&) {
        lines.clear();
        std::error_code error;
        // The non-throwing overload returns false when the check itself fails, so only a file
        // known to exist marks the list as unreadable.
        FWhiteListUnreadable = std::filesystem::exists(shared::WhiteListFileName(), error);
    }
    lbxWhiteList->clear();
    for (const std::string& line : lines) lbxWhiteList->addItem(QString::fromStdString(line));
    FillBlockListView();
    FillUnblockListView();
    // The tab bar is usually already at index 0 after addTab, and setCurrentIndex emits
    // currentChanged only on a change, so the panels are shown or hidden by the explicit call
    // below.
    TabControl1->setCurrentIndex(tabGeneral);
    TabControl1Change();
}

void TfrmTessaryOptions::FillBlockListView() { shared::FillRuleListView(lvBlockList, shared::TRuleList::Block); }

void TfrmTessaryOptions::FillUnblockListView() { shared::FillRuleListView(lvUnblockList, shared::TRuleList::Unblock); }

void TfrmTessaryOptions::TabControl1Change() {
    const std::array<QWidget*, 4> panels = {pnlGeneral, pnlWhitelist, pnlLocalBlocks, pnlUnblock};
    for (QWidget* panel : panels) panel->hide();
    const int shown = TabControl1->currentIndex();
    // currentIndex is -1 when the bar has no tabs; the range check then leaves every panel hidden.
    if (shown >= 0 && shown < static_cast<int>(panels.size())) panels[static_cast<std::size_t>(shown)]->show();
}

void TfrmTessaryOptions::cbxUseTessoryClick() {
    OutlookFilterOn = cbxUseTessory->isChecked();
    // The engine's settings record stores the flag as 1 or 0.
    shared::EngineBinding.EngineSettings.OutlookActive = OutlookFilterOn ? 1 : 0;
    SaveEngineSettings();
}

void TfrmTessaryOptions::cbxSendErrorClick() {
    AutoErrorReply = cbxSendError->isChecked();
    shared::EngineBinding.EngineSettings.AutoSendError = AutoErrorReply ? 1 : 0;
    SaveEngineSettings();
}

void TfrmTessaryOptions::Label1Click() { shared::OpenWebPage(kWebsitePage); }

bool TfrmTessaryOptions::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Label1 && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        Label1Click();
        return true;
    }
    return TActiveForm::eventFilter(watched, event);
}

void TfrmTessaryOptions::SaveWhiteList() {
    // Writing the list shown would replace entries that were never read.
    if (FWhiteListUnreadable) throw std::runtime_error(kWhiteListUnreadable + shared::WhiteListFileName());
    std::vector<std::string> lines;
    // The whole list is written in display order, replacing the file's content.
    for (int i = 0; i < lbxWhiteList->count(); ++i) lines.push_back(lbxWhiteList->item(i)->text().toStdString());
    shared::SaveWhiteListFile(lines);
}

void TfrmTessaryOptions::SpeedButton4Click() {
    const QString entry = edtAddWhiteList->text();
    // Empty text is ignored, but the text is not trimmed, so a lone space becomes an entry.
    if (entry.isEmpty()) return;
    for (int i = 0; i < lbxWhiteList->count(); ++i) {
        if (lbxWhiteList->item(i)->text().compare(entry, Qt::CaseInsensitive) == 0) {
            shared::TMessageBox::Information(this, shared::kInformationCaption, kAlreadyMember);
            return;
        }
    }
    lbxWhiteList->addItem(entry);
    // The box is cleared only after a successful add, before the list is saved.
    edtAddWhiteList->clear();
    shared::Guarded(this, [this] { SaveWhiteList(); });
}

void TfrmTessaryOptions::sbWhitelistRemoveClick() {
    QListWidgetItem* entry = lbxWhiteList->currentItem();
    // A list can have a current item that is not selected, for example after its selection was
    // cleared, so both are required before removing.
    if (entry == nullptr || !entry->isSelected()) return;
    // Deleting a QListWidgetItem also takes it out of its list widget.
    delete entry;
    shared::Guarded(this, [this] { SaveWhiteList(); });
}

void TfrmTessaryOptions::sbAddClick() {
    // On the General and WhiteList tabs neither button does anything; the callback refills the
    // rule list of the tab shown.
    switch (TabControl1->currentIndex()) {
        case tabLocalBlocks:
            shared::AddRuleFromDialog(this, shared::TRuleList::Block, [this] { FillBlockListView(); });
            break;
        case tabLocalUnblocks:
            shared::AddRuleFromDialog(this, shared::TRuleList::Unblock, [this] { FillUnblockListView(); });
            break;
    }
}

void TfrmTessaryOptions::sbRemoveClick() {
    switch (TabControl1->currentIndex()) {
        case tabLocalBlocks:
            shared::RemoveSelectedRule(this, lvBlockList, shared::TRuleList::Block);
            break;
        case tabLocalUnblocks:
            shared::RemoveSelectedRule(this, lvUnblockList, shared::TRuleList::Unblock);
            break;
    }
}

TFrmTessaryLocalFilters::TFrmTessaryLocalFilters() {
    setObjectName("FrmTessaryLocalFilters");
    setWindowTitle(kLocalFiltersCaption);
    setFont(QFont(kFontFamily, kFontPoints));
    resize(kLocalFiltersSize);
}

// Creating this control does nothing more than show a plain message box.
void TFrmTessaryLocalFilters::FormCreate() { shared::TMessageBox::Plain(this, kProductCaption, kEngineLoaded); }

namespace {

TActiveForm* MakeOptionsForm() { return new TfrmTessaryOptions; }
TActiveForm* MakeLocalFiltersForm() { return new TFrmTessaryLocalFilters; }

// Each record pairs the control's two interface IDs with the function that makes its form, and
// CreateActiveFormControl is given that record.
const TActiveFormClass kOptionsClass{kIfrmTessaryOptionsId, kIfrmTessaryOptionsEventsId, MakeOptionsForm};
const TActiveFormClass kLocalFiltersClass{kIFrmTessaryLocalFiltersId, kIFrmTessaryLocalFiltersEventsId,
                                          MakeLocalFiltersForm};

}  // namespace

// Each call builds a new control and returns whatever CreateActiveFormControl yields for its
// class.
com::TComPtr<com::IUnknown> CreateFrmTessaryOptions() { return CreateActiveFormControl(kOptionsClass); }

com::TComPtr<com::IUnknown> CreateFrmTessaryLocalFilters() { return CreateActiveFormControl(kLocalFiltersClass); }

}  // namespace outlook
