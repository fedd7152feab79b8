#pragma once
// The flat buttons with pictures on the right-hand panels of the views. Main thread only.

#include <QIcon>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>

namespace shared {

// The right-hand panel of a view, `width` pixels wide or as wide as its widest button; its buttons are added
// top to bottom.
inline QWidget* NewButtonPanel(QWidget* parent, int width) {
    auto* panel = new QWidget(parent);
    panel->setObjectName("Panel1");
    panel->setMinimumWidth(width);
    panel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(4, 0, 4, 0);
    layout->setSpacing(2);
    layout->addStretch();
    return panel;
}

// A flat button of `size` with its picture left of its caption, below the panel's other buttons (or at
// `position` from the top). A caption that would not fit whole (this desktop's fonts are wider than those the
// sizes were made for, and the captions keep their trailing blanks) widens the button instead of being cut.
inline QToolButton* NewViewButton(QWidget* panel, const char* name, const char* caption, const QIcon& icon, QSize size,
                                  int position = -1) {
    auto* button = new QToolButton(panel);
    button->setObjectName(name);
    button->setText(caption);
    button->setIcon(icon);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);
    button->setFixedSize(std::max(size.width(), button->sizeHint().width()), size.height());
    auto* layout = static_cast<QVBoxLayout*>(panel->layout());
    layout->insertWidget(position < 0 ? layout->count() - 1 : position, button);
    return button;
}

}  // namespace shared
