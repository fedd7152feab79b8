/*
 * Answers a test's modal windows the way a person would: an application-wide event filter catches
 * the Show of each modal top-level widget, records what it showed, and takes the oldest queued
 * handler, or fails the test and closes the window when none is queued. The handler runs from a
 * zero-delay timer, so it acts after the window's modal loop has started. Press, Click and
 * CloseBox build the common handlers. Handlers must be queued with Next before the code that opens
 * the window runs, and the destructor fails the test for any left unused.
 */
#include "ModalAnswers.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace outlooktest {

// The filter goes on qApp, so the application object must exist before this is constructed, and
// every object's events pass through eventFilter.
TModalAnswers::TModalAnswers() { qApp->installEventFilter(this); }

TModalAnswers::~TModalAnswers() {
    qApp->removeEventFilter(this);
    EXPECT_TRUE(FHandlers.empty()) << FHandlers.size() << " modal window(s) expected and not shown";
}

void TModalAnswers::Next(THandler handler) { FHandlers.push_back(std::move(handler)); }

TModalAnswers::THandler TModalAnswers::Press(QMessageBox::StandardButton button) {
    return [button](QWidget& window) {
        auto* box = qobject_cast<QMessageBox*>(&window);
        // A failed ASSERT only returns from this lambda, so the failure is recorded and the window
        // is not answered.
        ASSERT_NE(box, nullptr) << "not a message box: " << window.objectName().toStdString();
        QAbstractButton* pressed = box->button(button);
        ASSERT_NE(pressed, nullptr) << "the message box lacks the button";
        pressed->click();
    };
}

TModalAnswers::THandler TModalAnswers::Click(const char* buttonName) {
    return [buttonName](QWidget& window) {
        auto* button = window.findChild<QAbstractButton*>(buttonName);
        ASSERT_NE(button, nullptr) << window.objectName().toStdString() << " has no button " << buttonName;
        button->click();
    };
}

TModalAnswers::THandler TModalAnswers::CloseBox() {
    return [](QWidget& window) { window.close(); };
}

bool TModalAnswers::eventFilter(QObject* watched, QEvent* event) {
    // Returning false everywhere lets Qt deliver the event as usual; only Show events of widgets
    // go further.
    if (event->type() != QEvent::Show || !watched->isWidgetType()) return false;
    auto* window = static_cast<QWidget*>(watched);
    if (!window->isWindow() || !window->isModal()) return false;
    // Text and Icon stay empty and NoIcon unless the window is a message box.
    TSeen seen{window->objectName(), window->windowTitle(), {}, QMessageBox::NoIcon};
    if (auto* box = qobject_cast<QMessageBox*>(window)) {
        seen.Text = box->text();
        seen.Icon = box->icon();
    }
    FSeen.push_back(seen);
    THandler handler;
    if (!FHandlers.empty()) {
        handler = std::move(FHandlers.front());
        FHandlers.pop_front();
    } else {
        ADD_FAILURE() << "unexpected modal window " << seen.ObjectName.toStdString() << " \""
                      << seen.Title.toStdString() << "\" " << seen.Text.toStdString();
        // An unexpected window is closed so its modal loop ends.
        handler = CloseBox();
    }
    // Answered from inside the window's own modal loop, as a person would.
    QTimer::singleShot(0, window, [handler, guarded = QPointer<QWidget>(window)] {
        if (guarded) handler(*guarded);
    });
    return false;
}

}  // namespace outlooktest
