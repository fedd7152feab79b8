#pragma once
// The whitelist view: the entries of the whitelist file (addresses and domains whose mail is never junk), one
// a row, with Add, Remove, Import List and Export List. The list box is the copy that the main window loads
// when it opens and saves when it closes; every change here is saved at once while the engine is bound. A save
// writes only the view's own changes, into the file as it is then (WhiteListFile.h), and each entry keeps its
// bytes: a line that is not UTF-8 is shown as Latin-1 and written back unchanged. Main thread only.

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

    // The entries, in list order, byte for byte as in the file.
    std::vector<std::string> Lines() const;
    // Shows `lines` as the whitelist file held them: later saves write the changes made from here on.
    void SetLines(const std::vector<std::string>& lines);
    // Shows the whitelist file. Throws as ReadWhiteListLines.
    void LoadWhiteList();
    // Writes the changes made since the list was shown or last saved into the whitelist file as it is now, then
    // shows the file as written (entries that another program added included). Nothing is written without a
    // change or while the engine is not bound. Throws when the file cannot be read or written.
    void SaveWhiteList();
    // Appends `entry` unchanged and saves. Throws as SaveWhiteList.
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
    // Appends a row for the line `entry` of the file.
    void AddRow(const std::string& entry);

    std::vector<std::string> FSaved;  // the lines as last read from or written to the file
    QToolButton* SpeedButton1;
    QToolButton* sbRemove;
    QToolButton* SpeedButton3;
    QToolButton* SpeedButton4;
};

}  // namespace mainwindow
