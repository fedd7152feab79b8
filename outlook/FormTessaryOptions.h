#pragma once
// The add-in's page "Varnok Settings" in the mail client's options dialog, TfrmTessaryOptions, and the local
// filters control TFrmTessaryLocalFilters, which the library serves but shows nothing.
//
// The page has four tabs: General (filtering of new mail on or off, the automatic bounce reply on or off, the
// product's web site), WhiteList (the whitelist file shared with the rest of Varnok), Local Blocks and Local
// Unblocks (the engine's rule lists, with Add and Remove). Every change is applied and stored at once, through
// the add-in's engine binding; without the engine the lists stay empty, Add and Remove change nothing and the
// two boxes change only the add-in's flags.
//
// Thread-safety: main thread only.

#include <QWidget>

#include "outlook/ActiveForm.h"
#include "outlook/com/Com.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QTabBar;
class QToolButton;
class QTreeWidget;

namespace outlook {

class TfrmTessaryOptions : public TActiveForm {
    Q_OBJECT
public:
    TfrmTessaryOptions();

    // The page's creation: the two boxes from the add-in's flags, the whitelist from its file (an empty list
    // when the file is missing or cannot be read; one that cannot be read is then never written over), both
    // rule lists, and the General tab shown.
    void FormCreate() override;

    // Fills the block (unblock) rule list from the engine: a row per rule in the engine's order, its caption
    // the rule's text and its data (Qt::UserRole) the rule's ID.
    void FillBlockListView();
    void FillUnblockListView();

    QTabBar* TabControl1;
    QWidget* pnlSpace;
    QWidget* pnlGeneral;
    QCheckBox* cbxUseTessory;
    QCheckBox* cbxSendError;
    QLabel* Label1;
    QWidget* pnlWhitelist;
    QListWidget* lbxWhiteList;
    QLineEdit* edtAddWhiteList;
    QWidget* pnlLocalBlocks;
    QTreeWidget* lvBlockList;
    QWidget* pnlUnblock;
    QTreeWidget* lvUnblockList;

public slots:
    // Shows the panel of the selected tab alone, filling pnlSpace.
    void TabControl1Change();
    // Switch the add-in's flag and the engine's settings record, and save the record.
    void cbxUseTessoryClick();
    void cbxSendErrorClick();
    // Opens the product's web site.
    void Label1Click();
    // Adds the typed entry to the whitelist unless the list has it already in any letter case.
    void SpeedButton4Click();
    // Removes the selected whitelist entry, without asking.
    void sbWhitelistRemoveClick();
    // Add and Remove of the tab shown: a new rule through the add-filter dialog, or the selected rule after
    // asking.
    void sbAddClick();
    void sbRemoveClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void SaveWhiteList();

    QToolButton* SpeedButton1;
    QToolButton* SpeedButton2;
    QToolButton* SpeedButton3;
    QToolButton* SpeedButton4;
    QToolButton* SpeedButton5;
    QToolButton* sbAdd;
    // The whitelist file is there but could not be read when the page was made.
    bool FWhiteListUnreadable = false;
};

// Registered by the library and made only where a container asks for it: its creation says "Engine loaded!".
class TFrmTessaryLocalFilters : public TActiveForm {
    Q_OBJECT
public:
    TFrmTessaryLocalFilters();
    void FormCreate() override;
};

// New controls of the two classes, for the library's class factory.
com::TComPtr<com::IUnknown> CreateFrmTessaryOptions();
com::TComPtr<com::IUnknown> CreateFrmTessaryLocalFilters();

}  // namespace outlook
