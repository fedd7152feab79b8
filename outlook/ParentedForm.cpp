#include "outlook/ParentedForm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QPointer>
#include <QWidget>
#include <algorithm>
#include <memory>

namespace outlook {

namespace {

std::vector<TParentedForm*> gForms;

// Destroys the parented forms of a window that closes.
class TOwnerWatch : public QObject {
public:
    explicit TOwnerWatch(QCoreApplication& application) : FApplication(&application) {
        application.installEventFilter(this);
    }
    ~TOwnerWatch() override {
        if (FApplication) FApplication->removeEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close && watched->isWidgetType()) {
            const auto* window = static_cast<QWidget*>(watched);
            if (window->isWindow() && window->internalWinId() != 0)
                DestroyFormsOf(static_cast<uintptr_t>(window->internalWinId()));
        }
        return false;
    }

private:
    static void DestroyFormsOf(uintptr_t window) {
        // From the end, so that a form made later (a form over a form) goes first.
        for (size_t i = gForms.size(); i-- > 0;) {
            if (i >= gForms.size() || gForms[i]->FParentWnd != window) continue;
            QDialog& form = gForms[i]->Form();
            // Out of its modal loop first: the loop ends with Cancel once control returns to it, and QDialog's
            // exec answers Cancel for a dialog that is gone by then.
            if (form.isVisible()) form.done(QDialog::Rejected);
            delete &form;
        }
    }

    QPointer<QCoreApplication> FApplication;
};

std::unique_ptr<TOwnerWatch> gWatch;

}  // namespace

QWidget* WindowOfHandle(uintptr_t window) {
    if (window == 0) return nullptr;
    QWidget* found = QWidget::find(static_cast<WId>(window));
    return found != nullptr ? found->window() : nullptr;
}

TParentedForm::TParentedForm(QDialog& form, uintptr_t parentWnd) : FParentWnd(parentWnd), FForm(form) {
    gForms.push_back(this);
    if (QWidget* owner = WindowOfHandle(parentWnd)) form.setParent(owner, form.windowFlags());
}

TParentedForm::~TParentedForm() { std::erase(gForms, this); }

const std::vector<TParentedForm*>& ParentedFormList() { return gForms; }

void InstallOwnerWatch() {
    if (gWatch != nullptr || QCoreApplication::instance() == nullptr) return;
    gWatch = std::make_unique<TOwnerWatch>(*QCoreApplication::instance());
}

void RemoveOwnerWatch() {
    gWatch.reset();
    gForms.clear();
}

}  // namespace outlook
