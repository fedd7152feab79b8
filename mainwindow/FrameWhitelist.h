#pragma once
// The whitelist view: the entries of the whitelist file (addresses and domains whose mail is never junk), one
// a row, with Add, Remove, Import List and Export List. The list box is the copy that the main window loads
// when it opens and writes back when it closes; every change here is written at once while the engine is
// bound. Main thread only.

#include <QWidget>
#include <string>
#include <vector>

class QListWidget;
class QToolButton;

namespace mainwindow {

class TfrmeWhitelist : public QWidget {
    Q_OBJECT
public:
    explicit TfrmeWhitelist(QWidget* parent = nullptr);

    // The entries, in list order, and their replacement.
    std::vector<std::string> Lines() const;
    void SetLines(const std::vector<std::string>& lines);
    // Appends `entry` unchanged and writes the whitelist file (nothing is written while the engine is not
    // bound). Throws when the file cannot be written.
    void Append(const std::string& entry);
    // Asks before it removes the selected entry; nothing without a selection.
    void RemoveSelected();

    QListWidget* lbxWhiteList;

public slots:
    void SpeedButton1Click();
    void sbRemoveClick();
    void SpeedButton3Click();
    void SpeedButton4Click();

private:
    void Save();

    QToolButton* SpeedButton1;
    QToolButton* sbRemove;
    QToolButton* SpeedButton3;
    QToolButton* SpeedButton4;
};

}  // namespace mainwindow
