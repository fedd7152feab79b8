/*
 * Builds the dialog that collects a new filter rule. It has three tick box and edit pairs, for
 * sender address, domain and subject, a Global box, and OK and Cancel. Clicking a box enables or
 * disables its edit. The caller reads the public controls after the dialog is accepted, and
 * GetBlockType passes the three ticks and texts to BlockTypeOf. The window frame and size are
 * fixed.
 */
#include "shared/FormAddToFilters.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "shared/MessageBox.h"

namespace shared {

namespace {
constexpr const char* kCaption = "Add New filter";
// The designed size, used only as a minimum by setFixedSize.
constexpr QSize kClientSize(332, 202);
}  // namespace

TfrmAddToFilters::TfrmAddToFilters(QWidget* parent) : QDialog(parent) {
    setObjectName("frmAddToFilters");
    setWindowTitle(kCaption);
    // Leaves the title bar without minimise and maximise buttons, which suits a fixed size.
    setWindowFlags(kFixedDialogFlags);
    auto box = [this](const char* name, const char* caption, bool ticked) {
        auto* b = new QCheckBox(caption, this);
        b->setObjectName(name);
        b->setChecked(ticked);
        return b;
    };
    auto edit = [this](const char* name, bool enabled) {
        auto* e = new QLineEdit(this);
        e->setObjectName(name);
        e->setEnabled(enabled);
        return e;
    };
    // Each edit starts enabled exactly when its box starts ticked, because the click slots run
    // only on clicks and never on setChecked.
    cbxEmail = box("cbxEmail", "Include Sender Email", true);
    edtEmail = edit("edtEmail", true);
    cbxDomain = box("cbxDomain", "Include Domain", false);
    edtDomain = edit("edtDomain", false);
    cbxSubject = box("cbxSubject", "Include Subject", true);
    EdtSubject = edit("EdtSubject", true);
    // This box has no edit and no slot; the caller only reads whether it is ticked.
    cbxGlobal = box("cbxGlobal", "Global filter", false);
    butOK = new QPushButton("OK", this);
    butOK->setObjectName("butOK");
    butOK->setDefault(true);
    butCancel = new QPushButton("Cancel", this);
    butCancel->setObjectName("butCancel");
    // clicked comes only from the user, so code that ticks a box with setChecked must also call
    // the matching slot to keep the edit's state in step.
    connect(cbxEmail, &QCheckBox::clicked, this, &TfrmAddToFilters::cbxEmailClick);
    connect(cbxDomain, &QCheckBox::clicked, this, &TfrmAddToFilters::cbxDomainClick);
    connect(cbxSubject, &QCheckBox::clicked, this, &TfrmAddToFilters::cbxSubjectClick);
    // OK accepts at once; nothing here checks that any box is ticked or any edit filled in.
    connect(butOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(butCancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(cbxGlobal);
    buttons->addStretch();
    buttons->addWidget(butOK);
    buttons->addWidget(butCancel);
    auto* layout = new QVBoxLayout(this);
    // The pairs are stacked in this order, and the stretch keeps them at the top if the dialog is
    // taller than they need.
    for (QWidget* control :
         std::initializer_list<QWidget*>{cbxEmail, edtEmail, cbxDomain, edtDomain, cbxSubject, EdtSubject})
        layout->addWidget(control);
    layout->addStretch();
    layout->addLayout(buttons);
    // The designed size, or what this desktop's fonts need when that is more.
    setFixedSize(sizeHint().expandedTo(kClientSize));
}

int TfrmAddToFilters::GetBlockType() const {
    // The texts are converted with toStdString, as UTF-8, and are passed as they stand even when
    // their box is unticked and the edit disabled.
    return BlockTypeOf(cbxEmail->isChecked(), edtEmail->text().toStdString(), cbxDomain->isChecked(),
                       edtDomain->text().toStdString(), cbxSubject->isChecked(), EdtSubject->text().toStdString());
}

// The slot runs after the click has changed the tick, so isChecked already gives the new state.
void TfrmAddToFilters::cbxEmailClick() { edtEmail->setEnabled(cbxEmail->isChecked()); }

void TfrmAddToFilters::cbxDomainClick() { edtDomain->setEnabled(cbxDomain->isChecked()); }

void TfrmAddToFilters::cbxSubjectClick() { EdtSubject->setEnabled(cbxSubject->isChecked()); }

}  // namespace shared
