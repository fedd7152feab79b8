#pragma once
// TfrmAddToFilters: the dialog that makes a new block or unblock rule from a sender address, a domain and a
// subject, each taking part when its box is ticked (target varnok_addtofilters, Qt Widgets; the main window
// and the mail-client add-in use it). Main thread only.

#include <QDialog>
#include <string>

#include "shared/EngineBinding.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace shared {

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
