#pragma once
// The local filters view: the user's own block rules and unblock rules as the engine lists them, on two
// pages, with Add (a new rule through TfrmAddToFilters) and Remove. Every engine call goes through the
// library's engine binding and does nothing while the engine is not bound. Main thread only.

#include <QWidget>

class QTabWidget;
class QToolButton;
class QTreeWidget;

namespace mainwindow {

class TfrmeLocalFilters : public QWidget {
    Q_OBJECT
public:
    explicit TfrmeLocalFilters(QWidget* parent = nullptr);

    // Reloads both lists from the engine.
    void LoadFilters();
    // A new rule of the page shown, through the add-filter dialog.
    void AddBlockFilter();
    void AddUnblockFilter();
    // Removes the selected rule of the page shown after asking; the list is rebuilt when the engine removed it.
    void RemoveFilter();
    void RemoveBlockFilter();
    void RemoveUnblockFilter();

    QTabWidget* PageControl1;
    QWidget* tsLocalBlock;
    QWidget* tsLocalUnblock;
    // Each row's caption is the rule's text; its data (Qt::UserRole) the rule's ID.
    QTreeWidget* lvBlockList;
    QTreeWidget* lvUnblockList;

public slots:
    void sbBlockClick();
    void sbRemoveClick();

private:
    QToolButton* sbBlock;
    QToolButton* sbRemove;
};

}  // namespace mainwindow
