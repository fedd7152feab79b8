#include "shared/MessageBox.h"

#include <QDialog>
#include <QPointer>
#include <deque>
#include <utility>

namespace shared {

namespace {
QMessageBox::StandardButton gNextAnswer = QMessageBox::NoButton;
QList<TMessageBox::TShown> gAnswered;
std::deque<TModalDialogs::THandler> gHandlers;
}  // namespace

QMessageBox::StandardButton TMessageBox::Information(QWidget* parent, const QString& title, const QString& text,
                                                     QMessageBox::StandardButtons buttons) {
    return Show(QMessageBox::Information, parent, title, text, buttons);
}

QMessageBox::StandardButton TMessageBox::Question(QWidget* parent, const QString& title, const QString& text,
                                                  QMessageBox::StandardButtons buttons) {
    return Show(QMessageBox::Question, parent, title, text, buttons);
}

QMessageBox::StandardButton TMessageBox::Plain(QWidget* parent, const QString& title, const QString& text,
                                               QMessageBox::StandardButtons buttons) {
    return Show(QMessageBox::NoIcon, parent, title, text, buttons);
}

QMessageBox::StandardButton TMessageBox::Critical(QWidget* parent, const QString& title, const QString& text,
                                                  QMessageBox::StandardButtons buttons) {
    return Show(QMessageBox::Critical, parent, title, text, buttons);
}

void TMessageBox::SetNextAnswer(QMessageBox::StandardButton button) { gNextAnswer = button; }

QList<TMessageBox::TShown> TMessageBox::TakeAnswered() { return std::exchange(gAnswered, {}); }

QMessageBox::StandardButton TMessageBox::Show(QMessageBox::Icon icon, QWidget* parent, const QString& title,
                                              const QString& text, QMessageBox::StandardButtons buttons) {
    if (gNextAnswer != QMessageBox::NoButton) {
        gAnswered.append({icon, title, text});
        return std::exchange(gNextAnswer, QMessageBox::NoButton);
    }
    // On the heap and watched: the box is its parent's child, and a parent destroyed while the box is open (a
    // mail client's window that closes meanwhile) takes the box with it. Such a box answers no button.
    QPointer<QMessageBox> box = new QMessageBox(icon, title, text, buttons, parent);
    box->setObjectName("MessageBox");
    // The texts name entries, files and senders that come from outside: shown as they are, never as markup.
    box->setTextFormat(Qt::PlainText);
    int result = box->exec();
    if (box.isNull()) return QMessageBox::NoButton;
    delete box.data();
    return static_cast<QMessageBox::StandardButton>(result);
}

int TModalDialogs::Exec(QDialog& dialog) {
    return Run(dialog, [&dialog] { return dialog.exec(); });
}

int TModalDialogs::Run(QWidget& window, const std::function<int()>& run) {
    if (gHandlers.empty()) return run();
    THandler handler = std::move(gHandlers.front());
    gHandlers.pop_front();
    int result = handler(window);
    if (auto* dialog = qobject_cast<QDialog*>(&window)) dialog->setResult(result);
    return result;
}

void TModalDialogs::SetNextHandler(THandler handler) { gHandlers.push_back(std::move(handler)); }

int TModalDialogs::PendingHandlers() { return static_cast<int>(gHandlers.size()); }

void TModalDialogs::ClearHandlers() { gHandlers.clear(); }

}  // namespace shared
