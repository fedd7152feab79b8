#pragma once
// The edge of a handler of the main window, its views and dialogs, and of the add-in's commands and page: a failure of
// the operation (a database error among others) ends it with an error box instead of leaving the event loop. Main
// thread only.

#include <QWidget>
#include <exception>

#include "shared/MessageBox.h"

namespace shared {

template <class TOperation>
void Guarded(QWidget* owner, TOperation&& operation) {
    try {
        operation();
    } catch (const std::exception& error) {
        shared::TMessageBox::Critical(owner, kErrorCaption, QString::fromUtf8(error.what()));
    } catch (...) {
        shared::TMessageBox::Critical(owner, kErrorCaption, "The operation failed.");
    }
}

}  // namespace shared
