// The add-in's block and unblock dialogs in this process: the rule kind their boxes give, the result of each
// way to close them, and the owner watch that closes and destroys a dialog whose owner window closes.

#include "outlook/FormBlockSettings.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>
#include <memory>

#include "ModalAnswers.h"
#include "shared/MessageBox.h"

namespace outlooktest {
namespace {

using outlook::TfrmBlockSettings;
using outlook::TfrmUnblockSettings;

struct TTypeCase {
    const char* Name;
    bool From, Domain, Subject;
    const char* Sender;
    const char* DomainText;
    const char* SubjectText;
    int Expected;
};

// Each case is checked on both dialogs, and both must give the same number. The expected values in
// the table fit a sum of 1 for the sender, 2 for the domain and 4 for the subject, each counted
// only when its box is ticked and its text is not empty. For example, "untouched" ticks From and
// Subject for 1 + 4 = 5, and "all three, empty subject, with a domain" drops the subject for 1 + 2
// = 3.
TEST(FormBlockSettingsTest, TheTickedBoxesWithTextGiveTheBlockType) {
    const TTypeCase cases[] = {
        {"untouched", true, false, true, "a@b.test", "b.test", "Offer", 5},
        {"nothing ticked", false, false, false, "a@b.test", "b.test", "Offer", 0},
        {"all three, empty subject, with a domain", true, true, true, "a@b.test", "b.test", "", 3},
        {"all three, empty subject, without a domain", true, true, true, "a", "", "", 1},
        {"all three", true, true, true, "a@b.test", "b.test", "Offer", 7},
        {"domain alone", false, true, false, "a@b.test", "b.test", "Offer", 2},
        {"everything empty", true, true, true, "", "", "", 0},
    };
    for (const TTypeCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A handle of 0 gives dialogs with no owner window, so nothing but the checkboxes affects
        // the result.
        TfrmBlockSettings block(0);
        TfrmUnblockSettings unblock(0);
        // The boxes are found by object name. If a box in either dialog is renamed, findChild
        // returns null and the case crashes instead of failing.
        for (QDialog* dialog : std::initializer_list<QDialog*>{&block, &unblock}) {
            dialog->findChild<QCheckBox*>("cbxFrom")->setChecked(c.From);
            dialog->findChild<QCheckBox*>("cbxDomain")->setChecked(c.Domain);
            dialog->findChild<QCheckBox*>("cbxSubject")->setChecked(c.Subject);
        }
        EXPECT_EQ(block.GetBlockType(c.Sender, c.DomainText, c.SubjectText), c.Expected);
        EXPECT_EQ(unblock.GetBlockType(c.Sender, c.DomainText, c.SubjectText), c.Expected);
    }
}

// One way to close a dialog and the result it gives.
struct TCloseCase {
    const char* Name;
    // Picks TfrmBlockSettings when true and TfrmUnblockSettings when false.
    bool Block;
    // Run on the dialog while its modal loop is running, to press the key or button that ends it.
    TModalAnswers::THandler Answer;
    // What exec must return for this way of closing.
    int Result;
};

TEST(FormBlockSettingsTest, EachWayToCloseGivesItsResult) {
    // QDialog's own key handling rejects on Escape, so sending the key press straight to the
    // dialog is enough, with no focus or window activation.
    const TModalAnswers::THandler escape = [](QWidget& dialog) {
        QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(&dialog, &key);
    };
    // Private Block returns shared::mrYes rather than Accepted, so a caller can tell it apart from
    // Global Block, which accepts.
    const TCloseCase cases[] = {
        {"Global Block", true, TModalAnswers::Click("Button1"), QDialog::Accepted},
        {"Private Block", true, TModalAnswers::Click("Button2"), shared::mrYes},
        {"Cancel", true, TModalAnswers::Click("Button3"), QDialog::Rejected},
        {"block, Escape", true, escape, QDialog::Rejected},
        {"block, close box", true, TModalAnswers::CloseBox(), QDialog::Rejected},
        {"Unblock", false, TModalAnswers::Click("Button2"), QDialog::Accepted},
        {"unblock, Cancel", false, TModalAnswers::Click("Button3"), QDialog::Rejected},
        {"unblock, Escape", false, escape, QDialog::Rejected},
        {"unblock, close box", false, TModalAnswers::CloseBox(), QDialog::Rejected},
    };
    // One TModalAnswers serves every case. Its answer is queued before exec, because exec blocks
    // until the dialog closes.
    TModalAnswers answers;
    for (const TCloseCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Held as a QDialog so both kinds go through the same exec; the dialog is destroyed at the
        // end of each case.
        std::unique_ptr<QDialog> dialog;
        if (c.Block)
            dialog = std::make_unique<TfrmBlockSettings>(0);
        else
            dialog = std::make_unique<TfrmUnblockSettings>(0);
        answers.Next(c.Answer);
        EXPECT_EQ(dialog->exec(), c.Result);
    }
}

TEST(FormBlockSettingsTest, TheDialogsStartAtTheirDesignedPlacesAndAreListedWhileTheyLive) {
    // The list must start empty, so earlier tests in this process must have destroyed every dialog
    // they made.
    ASSERT_TRUE(outlook::ParentedFormList().empty());
    {
        TfrmBlockSettings block(0);
        TfrmUnblockSettings unblock(0);
        // With no owner, each dialog keeps the fixed position it was built with.
        EXPECT_EQ(block.pos(), QPoint(345, 325));
        EXPECT_EQ(unblock.pos(), QPoint(160, 326));
        // Entries follow construction order, so the unblock dialog, made second, is at index 1.
        ASSERT_EQ(outlook::ParentedFormList().size(), 2u);
        EXPECT_EQ(&outlook::ParentedFormList()[1]->Form(), &unblock);
        EXPECT_EQ(block.FParentWnd, 0u);
    }
    // Leaving the scope destroys both dialogs, and their destructors must take them off the list.
    EXPECT_TRUE(outlook::ParentedFormList().empty());
}

TEST(FormBlockSettingsTest, ADialogWhoseOwnerClosesLeavesItsModalLoopAndIsDestroyed) {
    // The watch is installed before any dialog is made and removed at the end, so it does not
    // outlast this test.
    outlook::InstallOwnerWatch();
    QMainWindow owner;
    owner.show();
    const auto handle = static_cast<uintptr_t>(owner.winId());
    // A dialog of another window stays.
    QMainWindow other;
    other.show();
    auto* otherForm = new TfrmUnblockSettings(static_cast<uintptr_t>(other.winId()));
    QPointer<QDialog> otherGuard(otherForm);

    QPointer<QDialog> form(new TfrmBlockSettings(handle));
    EXPECT_EQ(form->parentWidget(), &owner);
    TModalAnswers answers;
    // Runs once the dialog is up, so the owner is closed from inside the dialog's modal loop.
    answers.Next([&owner](QWidget& dialog) {
        QPointer<QDialog> shown(static_cast<QDialog*>(&dialog));
        owner.close();
        // Should the watch miss it, the dialog does not wait for ever.
        if (shown) QTimer::singleShot(2000, shown, [shown] { shown->reject(); });
    });
    // QDialog::exec returns Rejected when the dialog is destroyed during its loop, so this holds
    // whether the watch rejects the dialog or deletes it.
    EXPECT_EQ(form->exec(), QDialog::Rejected);
    EXPECT_TRUE(form.isNull());
    // Only the dialog of the other window is still listed, now at index 0.
    ASSERT_EQ(outlook::ParentedFormList().size(), 1u);
    EXPECT_EQ(&outlook::ParentedFormList()[0]->Form(), otherForm);

    other.close();
    // The check follows close at once, so the other dialog must be destroyed before close returns.
    EXPECT_TRUE(otherGuard.isNull());
    EXPECT_TRUE(outlook::ParentedFormList().empty());
    outlook::RemoveOwnerWatch();
}

}  // namespace
}  // namespace outlooktest
