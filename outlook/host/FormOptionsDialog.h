#pragma once
// The mail client's options dialog: one tab per page that the add-ins added when it opened (OptionsPagesAdd).
// A page given by its ProgID is made as the mail client makes objects (the registration, the library's
// DllGetClassObject); a page given as a control is used as it is. Each page's window, which it gives through
// IOleWindow, is found in this process (QWidget::find) and shown in its tab. OK applies every page that reports
// changes not applied yet (PropertyPage's GetDirty and Apply); Cancel closes without applying.
//
// The dialog holds the pages until it goes, and lets go of them before its tabs go: a page destroys its own
// window, and the window of a page that someone else still holds is taken out of the dialog and left to its
// page. Thread-safety: the GUI thread only.

#include <QDialog>
#include <QPointer>
#include <memory>
#include <vector>

#include "outlook/host/MailClient.h"

class QTabWidget;

namespace outlook::host {

class TFormOptionsDialog : public QDialog {
    Q_OBJECT
public:
    TFormOptionsDialog(const std::vector<THostPropertyPages::TPage>& pages, QWidget* parent = nullptr);
    ~TFormOptionsDialog() override;

    // One shown page: its control, and the library that serves it when the dialog made it.
    struct TShownPage {
        TServerLibrary Server;
        TRef<com::IUnknown> Control;  // null when the page could not be made or shown
        QPointer<QWidget> Window;     // the page's window in its tab
        com::HRESULT Result = com::S_OK;
    };
    const std::vector<TShownPage>& Pages() const { return FPages; }

    QTabWidget* twPages;

public slots:
    void accept() override;

private:
    // Makes the page (when given by its ProgID) and puts its window into a new tab titled `title`; a page
    // that cannot be shown gets a tab that says so.
    void AddPage(const THostPropertyPages::TPage& page);

    std::vector<TShownPage> FPages;
};

}  // namespace outlook::host
