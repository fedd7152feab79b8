/*
 * Builds the host's Qt windows: a dialog that gathers one new message, and a main window per
 * explorer. Refresh rebuilds that window's folder tree, item list and Standard-bar tool bar from
 * the host model. Each user action calls into the model (SwitchFolder, Select, Deliver, a
 * control's Click), which fires the add-in's events, then calls the changed callback so every
 * window can refresh. FFilling mutes the widgets' signals while they are cleared and refilled.
 * FFolders and FItems map each tree item and list row back to its model object by position.
 */
#include "outlook/host/FormMailClient.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QSplitter>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>

#include "outlook/host/FormOptionsDialog.h"

namespace outlook::host {

namespace {

constexpr const char* kWindowTitle = "Mail client for Varnok's add-in";
constexpr const char* kMeetingRequestText = "Meeting request";

// A missing value shows as an empty string, the same as an empty one.
QString Text(const std::optional<std::string>& value) { return QString::fromStdString(value.value_or("")); }

// An action for a command-bar control; a person's choice clicks the control.
QAction* ControlAction(THostControl& control, QObject* owner, const std::function<void()>& changed) {
    auto* action = new QAction(QString::fromStdString(control.Caption), owner);
    action->setEnabled(control.Enabled);
    if (!control.Face.isNull()) action->setIcon(QIcon(QPixmap::fromImage(control.Face)));
    QObject::connect(action, &QAction::triggered, owner, [&control, changed] {
        control.Click();
        changed();
    });
    return action;
}

}  // namespace

TFormNewMail::TFormNewMail(QWidget* parent)
    : QDialog(parent), edtSender(new QLineEdit(this)), edtTo(new QLineEdit(this)), edtSubject(new QLineEdit(this)) {
    setObjectName("frmNewMail");
    setWindowTitle("New mail");
    edtSender->setObjectName("edtSender");
    edtTo->setObjectName("edtTo");
    edtSubject->setObjectName("edtSubject");
    auto* layout = new QFormLayout(this);
    layout->addRow("From:", edtSender);
    layout->addRow("To:", edtTo);
    layout->addRow("Subject:", edtSubject);
    // OK accepts and Cancel rejects; exec returns which one, and actNewMailClick acts on it.
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addRow(buttons);
}

TMessage TFormNewMail::Message() const {
    TMessage message;
    message.SenderAddress = edtSender->text().toStdString();
    message.Subject = edtSubject->text().toStdString();
    message.DisplayTo = edtTo->text().toStdString();
    // The To text fills both the displayed recipients and the received-by address.
    message.ReceivedBy = edtTo->text().toStdString();
    // Stamped with the current time, converted from Unix seconds to FILETIME ticks.
    message.CreationTime = FileTimeFromUnix(QDateTime::currentSecsSinceEpoch());
    return message;
}

// The explorer is held by counted reference for the window's lifetime; the client is held only by
// plain reference, so it has to outlive the window.
TFormMailClient::TFormMailClient(TMailClient& client, THostExplorer& explorer, std::function<void()> openWindow,
                                 std::function<void()> changed)
    : FClient(client),
      FExplorer(&explorer),
      FChanged(std::move(changed)),
      tvFolders(new QTreeWidget(this)),
      lvItems(new QTreeWidget(this)),
      tbStandard(addToolBar(QString::fromUtf8(kStandardBarName))) {
    setObjectName("frmMailClient");
    setWindowTitle(kWindowTitle);
    resize(860, 480);
    tvFolders->setObjectName("tvFolders");
    tvFolders->setHeaderHidden(true);
    lvItems->setObjectName("lvItems");
    lvItems->setHeaderLabels({"From", "Subject", "Kind", "Categories"});
    lvItems->setRootIsDecorated(false);
    // Several rows can be selected at once; lvItemsSelectionChanged passes all of them to the
    // explorer.
    lvItems->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tbStandard->setObjectName("tbStandard");
    tbStandard->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    auto* splitter = new QSplitter(this);
    splitter->addWidget(tvFolders);
    splitter->addWidget(lvItems);
    // Only the item list, the splitter's second widget, takes extra width when the window widens.
    splitter->setStretchFactor(1, 1);
    setCentralWidget(splitter);

    QMenu* file = menuBar()->addMenu("&File");
    file->addAction("&New mail arrives...", this, &TFormMailClient::actNewMailClick)->setObjectName("actNewMail");
    // The callback is copied into the lambda, so it stays callable for as long as the window
    // exists.
    file->addAction("New &window", this, [openWindow] { openWindow(); })->setObjectName("actNewWindow");
    file->addSeparator();
    file->addAction("&Close", this, &QWidget::close);
    QMenu* tools = menuBar()->addMenu("&Tools");
    tools->addAction("&Options...", this, &TFormMailClient::actOptionsClick)->setObjectName("actOptions");

    connect(tvFolders, &QTreeWidget::itemClicked, this, &TFormMailClient::tvFoldersClick);
    connect(lvItems, &QTreeWidget::itemSelectionChanged, this, &TFormMailClient::lvItemsSelectionChanged);
    // Gives the explorer this window's native handle, which its GetWindow (IOleWindow) hands to
    // the add-in and others.
    explorer.WindowHandle = static_cast<uintptr_t>(winId());
    Refresh();
}

void TFormMailClient::Refresh() {
    // Clearing and refilling the widgets emits their selection and click signals; the flag makes
    // the slots ignore these, so no events go back into the model during a refresh.
    FFilling = true;
    FillFolders();
    FillItems();
    FillToolbar();
    FFilling = false;
}

void TFormMailClient::FillFolders() {
    tvFolders->clear();
    FFolders.clear();
    // Walks the tree depth-first from the store, storing on each tree item its index in FFolders.
    // Example: a store with Inbox (holding Sub) and Other gives Store 0, Inbox 1, Sub 2, Other 3.
    // The std::function lets the lambda call itself.
    std::function<void(THostFolder&, QTreeWidgetItem*)> add = [&](THostFolder& folder, QTreeWidgetItem* parent) {
        auto* item = parent != nullptr ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tvFolders);
        item->setText(0, QString::fromStdString(folder.Name()));
        item->setData(0, Qt::UserRole, static_cast<int>(FFolders.size()));
        FFolders.push_back(&folder);
        // Makes the explorer's open folder the tree's current item, so the tree shows it again
        // after each refresh.
        if (&folder == FExplorer->CurrentFolder()) tvFolders->setCurrentItem(item);
        for (const TRef<THostFolder>& child : folder.Subfolders().List()) add(*child, item);
    };
    add(FClient.Application().Store(), nullptr);
    tvFolders->expandAll();
}

void TFormMailClient::FillItems() {
    lvItems->clear();
    FItems.clear();
    THostFolder* folder = FExplorer->CurrentFolder();
    // With no open folder, the list stays empty.
    if (folder == nullptr) return;
    for (const TRef<THostItem>& entry : folder->Contents().List()) {
        auto* row = new QTreeWidgetItem(lvItems);
        row->setText(0, Text(entry->Fields().SenderAddress));
        row->setText(1, Text(entry->Fields().Subject));
        // Items that are not mail items (message class other than the note class) are labelled as
        // meeting requests.
        row->setText(2, entry->IsMailItem() ? QString() : QString(kMeetingRequestText));
        row->setText(3, QString::fromStdString(entry->Fields().Categories));
        FItems.push_back(entry);
        // Restores the explorer's selection by comparing object pointers, since the row widgets
        // were just recreated.
        for (const TRef<THostItem>& selected : FExplorer->Selected())
            if (selected.Get() == entry.Get()) row->setSelected(true);
    }
}

void TFormMailClient::FillToolbar() {
    tbStandard->clear();
    // What the last showing made goes once its signals are done: this may run from one of its actions.
    for (QObject* old : FShownControls) old->deleteLater();
    FShownControls.clear();
    // Only the Standard bar is shown; if it is missing, the tool bar stays empty.
    THostCommandBar* bar = FExplorer->Bars().Find(kStandardBarName);
    if (bar == nullptr) return;
    for (int i = 0; i < bar->Controls().Count(); ++i) {
        THostControl& control = bar->Controls().At(i);
        // A group start on the first control adds no separator, so the bar never begins with one.
        if (control.BeginGroup && i > 0) tbStandard->addSeparator();
        THostControls* menu = control.Menu();
        if (menu == nullptr) {
            // A plain control becomes one action, kept in FShownControls so the next fill deletes
            // it.
            FShownControls.push_back(ControlAction(control, this, FChanged));
            tbStandard->addAction(static_cast<QAction*>(FShownControls.back()));
            continue;
        }
        // A control with its own controls becomes a drop-down menu. Its items' actions are
        // parented to the menu, so they go with it.
        auto* popup = new QMenu(QString::fromStdString(control.Caption), this);
        FShownControls.push_back(popup);
        for (int j = 0; j < menu->Count(); ++j) {
            if (menu->At(j).BeginGroup && j > 0) popup->addSeparator();
            popup->addAction(ControlAction(menu->At(j), popup, FChanged));
        }
        QAction* opener = popup->menuAction();
        opener->setEnabled(control.Enabled);
        tbStandard->addAction(opener);
        // InstantPopup makes a click on the button open the menu at once, since the menu's action
        // does nothing by itself.
        if (auto* button = qobject_cast<QToolButton*>(tbStandard->widgetForAction(opener)))
            button->setPopupMode(QToolButton::InstantPopup);
    }
}

void TFormMailClient::tvFoldersClick() {
    QTreeWidgetItem* item = tvFolders->currentItem();
    if (item == nullptr || FFilling) return;
    // The index stored on the tree item picks the folder from FFolders; at() throws if the index
    // is out of range.
    THostFolder* folder = FFolders.at(static_cast<std::size_t>(item->data(0, Qt::UserRole).toInt()));
    // A sink may refuse the switch; the tree then shows the folder that stays open.
    FExplorer->SwitchFolder(*folder);
    FChanged();
}

void TFormMailClient::lvItemsSelectionChanged() {
    if (FFilling) return;
    std::vector<TRef<THostItem>> selected;
    // Row i of the list matches FItems[i], because FillItems appends both in the same order.
    for (int i = 0; i < lvItems->topLevelItemCount(); ++i)
        if (lvItems->topLevelItem(i)->isSelected()) selected.push_back(FItems.at(static_cast<std::size_t>(i)));
    // Select replaces the explorer's selection and fires SelectionChange to the add-in.
    FExplorer->Select(std::move(selected));
    FChanged();
}

void TFormMailClient::actNewMailClick() {
    TFormNewMail dialog(this);
    // A cancelled dialog delivers nothing and triggers no refresh.
    if (dialog.exec() != QDialog::Accepted) return;
    // Always delivers to the inbox, so the application also fires NewMail.
    FClient.Application().Deliver(FClient.Inbox(), dialog.Message());
    FChanged();
}

void TFormMailClient::actOptionsClick() {
    // OpenOptionsDialog fires OptionsPagesAdd so the add-ins can add their pages before the dialog
    // is built. The dialog applies its own pages on OK, so exec's result is not needed here.
    TFormOptionsDialog dialog(FClient.Application().OpenOptionsDialog(), this);
    dialog.exec();
}

void TFormMailClient::closeEvent(QCloseEvent* event) {
    // Removing the explorer from the list fires its close event to the add-in before the window
    // closes.
    FClient.Application().ExplorerList().Close(*FExplorer);
    event->accept();
}

void TFormMailClient::changeEvent(QEvent* event) {
    // Changes in window activation become the explorer's Activate or Deactivate events.
    if (event->type() == QEvent::ActivationChange) {
        if (isActiveWindow())
            FExplorer->Activate();
        else
            FExplorer->Deactivate();
    }
    // Qt's own handling of the event still runs.
    QMainWindow::changeEvent(event);
}

}  // namespace outlook::host
