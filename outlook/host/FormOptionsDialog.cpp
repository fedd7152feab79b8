/*
 * Builds the options dialog's tabs from the pages the add-ins supplied, embedding each page's
 * native window found through IOleWindow. On OK it applies the pages that report unapplied
 * changes. Each TShownPage keeps the control, the library that made it, a guarded pointer to its
 * window and the result of making it. The destructor releases each control and detaches its window
 * before the page records, and with them the libraries, are destroyed.
 */
#include "outlook/host/FormOptionsDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QTabWidget>
#include <QVBoxLayout>

namespace outlook::host {

namespace {

constexpr const char* kCaption = "Options";

// The window that `control` shows, when it gives one that lives in this process.
QWidget* PageWindow(com::IUnknown* control) {
    TRef<om::IOleWindow> window = com::QueryAs<om::IOleWindow>(control);
    uintptr_t handle = 0;
    // A control without IOleWindow, or one whose GetWindow fails, gives no window. QWidget::find
    // also gives null when the handle belongs to no widget of this process.
    if (!window || com::Failed(window->GetWindow(&handle))) return nullptr;
    return QWidget::find(static_cast<WId>(handle));
}

QString FailureText(const THostPropertyPages::TPage& page, com::HRESULT result) {
    const QString control = page.ProgId.empty() ? QString("the control") : QString::fromStdString(page.ProgId);
    // Writes the HRESULT as eight zero-padded hexadecimal digits of its unsigned value.
    return QString("The page of %1 cannot be shown (0x%2).")
        .arg(control)
        .arg(static_cast<uint32_t>(result), 8, 16, QChar('0'));
}

}  // namespace

TFormOptionsDialog::TFormOptionsDialog(const std::vector<THostPropertyPages::TPage>& pages, QWidget* parent)
    : QDialog(parent), twPages(new QTabWidget(this)) {
    setObjectName("frmOptions");
    setWindowTitle(kCaption);
    twPages->setObjectName("twPages");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(twPages);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName("bbButtons");
    connect(buttons, &QDialogButtonBox::accepted, this, &TFormOptionsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    for (const THostPropertyPages::TPage& page : pages) AddPage(page);
}

TFormOptionsDialog::~TFormOptionsDialog() {
    // The controls go first, each with its window, then each library that served one.
    for (TShownPage& page : FPages) {
        page.Control.Reset();
        // QPointer is null if the window was already destroyed with its control. Otherwise the
        // window is hidden and detached, so deleting the tabs does not delete a window that its
        // page still owns.
        if (page.Window) {
            page.Window->hide();
            page.Window->setParent(nullptr);
        }
    }
    FPages.clear();
}

void TFormOptionsDialog::AddPage(const THostPropertyPages::TPage& page) {
    TShownPage shown;
    // A page given as a control is used as it is, with an added reference. Otherwise the page is
    // made from its ProgID through the registration, and Server keeps the serving library loaded.
    if (page.Control)
        shown.Control = TRef<com::IUnknown>(page.Control.Get());
    else
        shown.Result = CreateRegisteredObject(page.ProgId, com::IUnknown::IID, shown.Server, shown.Control.PutVoid());
    QWidget* window = shown.Control ? PageWindow(shown.Control.Get()) : nullptr;
    // A control that was made but gives no window also counts as a failure, so its tab shows an
    // error instead of staying blank.
    if (window == nullptr && com::Succeeded(shown.Result)) shown.Result = com::E_FAIL;

    auto* tab = new QWidget(twPages);
    auto* layout = new QVBoxLayout(tab);
    if (window != nullptr) {
        // The page keeps its own size, at the top left of its tab.
        layout->addWidget(window, 0, Qt::AlignLeft | Qt::AlignTop);
        window->show();
        shown.Window = window;
    } else {
        // A page that cannot be shown is released at once, so accept never applies it.
        shown.Control.Reset();
        auto* failure = new QLabel(FailureText(page, shown.Result), tab);
        failure->setObjectName("labPageFailure");
        layout->addWidget(failure, 0, Qt::AlignTop);
    }
    twPages->addTab(tab, QString::fromStdString(page.Title));
    FPages.push_back(std::move(shown));
}

void TFormOptionsDialog::accept() {
    for (const TShownPage& page : FPages) {
        // Pages whose control does not give PropertyPage are skipped.
        TRef<om::PropertyPage> propertyPage = com::QueryAs<om::PropertyPage>(page.Control.Get());
        com::VARIANT_BOOL dirty = com::VARIANT_FALSE;
        // A page is applied only when GetDirty succeeds and reports changes. The dialog closes
        // afterwards whatever Apply returns.
        if (propertyPage && com::Succeeded(propertyPage->GetDirty(&dirty)) && dirty != com::VARIANT_FALSE)
            propertyPage->Apply();
    }
    QDialog::accept();
}

}  // namespace outlook::host
