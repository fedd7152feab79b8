#pragma once
// The flat buttons with pictures on the right-hand panels of the views. Main thread only.

#include <QIcon>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

namespace mainwindow {

// The right-hand panel of a view, `width` pixels wide; its buttons are added top to bottom.
inline QWidget* NewButtonPanel(QWidget* parent, int width) {
    auto* panel = new QWidget(parent);
    panel->setObjectName("Panel1");
    panel->setFixedWidth(width);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(4, 0, 4, 0);
    layout->setSpacing(2);
    layout->addStretch();
    return panel;
}

// A flat button of `size` with its picture left of its caption, below the panel's other buttons (or at
// `position` from the top).
inline QToolButton* NewViewButton(QWidget* panel, const char* name, const char* caption, const QIcon& icon, QSize size,
                                  int position = -1) {
    auto* button = new QToolButton(panel);
    button->setObjectName(name);
    button->setText(caption);
    button->setIcon(icon);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);
    button->setFixedSize(size);
    auto* layout = static_cast<QVBoxLayout*>(panel->layout());
    layout->insertWidget(position < 0 ? layout->count() - 1 : position, button);
    return button;
}

}  // namespace mainwindow
