#pragma once
// Every message box of the desktop programs goes through here, so that a test can answer the next box in
// advance instead of waiting for a person (target varnok_messagebox, Qt Widgets).

#include <QMessageBox>
#include <QString>

namespace shared {

class TMessageBox {
public:
    // Shows a modal box with `text` and `buttons` and returns the button chosen (QMessageBox::NoButton when
    // the box was closed otherwise). When a test has set an answer, no box is shown: the box is recorded and
    // the answer returned at once. Main thread only.
    static QMessageBox::StandardButton Information(QWidget* parent, const QString& title, const QString& text,
                                                   QMessageBox::StandardButtons buttons = QMessageBox::Ok);
    static QMessageBox::StandardButton Question(QWidget* parent, const QString& title, const QString& text,
                                                QMessageBox::StandardButtons buttons = QMessageBox::Yes |
                                                                                       QMessageBox::No);
    static QMessageBox::StandardButton Critical(QWidget* parent, const QString& title, const QString& text,
                                                QMessageBox::StandardButtons buttons = QMessageBox::Ok);

    // For tests: the next box is not shown but answered with `button`. Holds for one box.
    static void SetNextAnswer(QMessageBox::StandardButton button);

    // For tests: a box answered in advance.
    struct TShown {
        QMessageBox::Icon Icon = QMessageBox::NoIcon;
        QString Title;
        QString Text;
    };
    // The boxes answered in advance since the last call, oldest first.
    static QList<TShown> TakeAnswered();

private:
    static QMessageBox::StandardButton Show(QMessageBox::Icon icon, QWidget* parent, const QString& title,
                                            const QString& text, QMessageBox::StandardButtons buttons);
};

}  // namespace shared
