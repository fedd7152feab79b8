#pragma once
// TfrmAddToFilters: the dialog that makes a new block or unblock rule from a sender address, a domain and a
// subject, each taking part when its box is ticked (target varnok_addtofilters, Qt Widgets; the main window
// and the mail-client add-in use it). Main thread only.

#include <QDialog>
#include <string>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace shared {

// The rule kind of a rule dialog (this one, and the block and unblock dialogs of the message views): 1 for
// the sender, 2 for the domain, 4 for the subject, each counted when its box is ticked and its text is not
// empty.
int BlockTypeOf(bool senderTicked, const std::string& sender, bool domainTicked, const std::string& domain,
                bool subjectTicked, const std::string& subject);

// "OK" closes with Accepted, "Cancel" with Rejected.
class TfrmAddToFilters : public QDialog {
    Q_OBJECT
public:
    explicit TfrmAddToFilters(QWidget* parent = nullptr);

    // BlockTypeOf the three boxes and edits.
    int GetBlockType() const;

    QCheckBox* cbxEmail;
    QLineEdit* edtEmail;
    QCheckBox* cbxDomain;
    QLineEdit* edtDomain;
    QCheckBox* cbxSubject;
    QLineEdit* EdtSubject;
    // Report the rule to the global list service instead of recording it here.
    QCheckBox* cbxGlobal;

public slots:
    // Each box's edit is enabled exactly when the box is ticked.
    void cbxEmailClick();
    void cbxDomainClick();
    void cbxSubjectClick();

private:
    QPushButton* butOK;
    QPushButton* butCancel;
};

}  // namespace shared
