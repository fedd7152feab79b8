#pragma once
// Every message box of the desktop programs goes through here, so that a test can answer the next box in
// advance instead of waiting for a person (target varnok_messagebox, Qt Widgets).

#include <QMessageBox>
#include <QString>
#include <functional>

namespace shared {

// The titles of the boxes: a question, a notice, a failure.
inline constexpr const char* kConfirmCaption = "Confirm";
inline constexpr const char* kInformationCaption = "Information";
inline constexpr const char* kErrorCaption = "Error";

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
    // A box without an icon.
    static QMessageBox::StandardButton Plain(QWidget* parent, const QString& title, const QString& text,
                                             QMessageBox::StandardButtons buttons = QMessageBox::Ok);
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

// A fixed-size dialog's frame: a title with only the system menu and the close button.
inline constexpr Qt::WindowFlags kFixedDialogFlags =
    Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;

// Every modal dialog of the desktop programs runs through here, for the same reason: a test hands the next
// dialogs to handlers of its own, which may fill in the dialog's controls as a person would and answer with a
// result, instead of a person closing them.
class TModalDialogs {
public:
    // A test's stand-in for a person: it gets the dialog (or window) and returns the result it closes with.
    using THandler = std::function<int(QWidget& window)>;

    // Runs `dialog` modally and returns its result; with a handler queued, the dialog is not shown: the handler
    // gets it and its answer is the result (also set as the dialog's result). Main thread only.
    static int Exec(QDialog& dialog);
    // The same for a window that runs modally in a way of its own: `run` shows it and returns its result.
    static int Run(QWidget& window, const std::function<int()>& run);

    // For tests: the next dialog is handed to `handler`; handlers queue up and are used oldest first.
    static void SetNextHandler(THandler handler);
    // For tests: the handlers queued and not used yet.
    static int PendingHandlers();
    // For tests: drops the handlers not used.
    static void ClearHandlers();
};

}  // namespace shared
