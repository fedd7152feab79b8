/*
 * Lays a centred, placeholder-coloured label over a list view's viewport and shows it only while
 * the view's model has no top-level rows. The model's insert, remove and reset signals and the
 * viewport's resizes, caught by the event filter, all lead to Update, which re-fits and re-shows
 * the label.
 */
#include "shared/EmptyHint.h"

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QEvent>
#include <QLabel>

namespace shared {

namespace {
constexpr int kMargin = 24;
}  // namespace

TEmptyHint::TEmptyHint(QAbstractItemView* view, const QString& text)
    : FView(view), FLabel(new QLabel(text, view->viewport())) {
    // The hint goes with its label, before the view's model empties for the last time.
    setParent(FLabel);
    FLabel->setObjectName("labEmptyHint");
    FLabel->setAlignment(Qt::AlignCenter);
    FLabel->setWordWrap(true);
    FLabel->setTextFormat(Qt::PlainText);
    // Clicks and other mouse events pass through the label to the viewport beneath it.
    FLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    QPalette palette = FLabel->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    FLabel->setPalette(palette);
    view->viewport()->installEventFilter(this);
    QAbstractItemModel* rows = view->model();
    connect(rows, &QAbstractItemModel::rowsInserted, this, &TEmptyHint::Update);
    connect(rows, &QAbstractItemModel::rowsRemoved, this, &TEmptyHint::Update);
    connect(rows, &QAbstractItemModel::modelReset, this, &TEmptyHint::Update);
    Update();
}

void TEmptyHint::SetText(const QString& text) { FLabel->setText(text); }

QString TEmptyHint::Text() const { return FLabel->text(); }

bool TEmptyHint::Showing() const { return FLabel->isVisibleTo(FView); }

bool TEmptyHint::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize) Update();
    // The resize is never swallowed: the viewport still handles it after Update.
    return QObject::eventFilter(watched, event);
}

void TEmptyHint::Update() {
    // The label spans the viewport's full height, inset 24 pixels on each side: a 400-pixel-wide
    // viewport gives a label from x 24 to 376.
    FLabel->setGeometry(FView->viewport()->rect().adjusted(kMargin, 0, -kMargin, 0));
    FLabel->setVisible(FView->model()->rowCount() == 0);
}

}  // namespace shared
