#include "shared/MessageBox.h"

#include <utility>

namespace shared {

namespace {
QMessageBox::StandardButton gNextAnswer = QMessageBox::NoButton;
QList<TMessageBox::TShown> gAnswered;
}  // namespace

QMessageBox::StandardButton TMessageBox::Information(QWidget* parent, const QString& title, const QString& text,
                                                     QMessageBox::StandardButtons buttons) {
    return Show(QMessageBox::Information, parent, title, text, buttons);
}

QMessageBox::StandardButton TMessageBox::Question(QWidget* parent, const QString& title, const QString& text,
                                                  QMessageBox::StandardButtons buttons) {
    return Show(QMessageBox::Question, parent, title, text, buttons);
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
    QMessageBox box(icon, title, text, buttons, parent);
    box.setObjectName("MessageBox");
    int result = box.exec();
    return static_cast<QMessageBox::StandardButton>(result);
}

}  // namespace shared
