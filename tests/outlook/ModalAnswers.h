#pragma once
// A stand-in for the person in front of the add-in's modal windows. The add-in lives in its own library,
// with its own copy of the program's dialog seams, so its dialogs and message boxes are answered the way a
// person answers them: each window that opens modally on the test's Qt application is handed, once its modal
// loop runs, to the next handler queued, which acts on it (ticks boxes, clicks buttons). A modal window that
// no handler waits for fails the test and is closed, so that no test waits for ever.

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <vector>

namespace outlooktest {

class TModalAnswers : public QObject {
public:
    using THandler = std::function<void(QWidget& window)>;
    // What a modal window showed when it was handed over.
    struct TSeen {
        QString ObjectName;
        QString Title;
        QString Text;  // a message box's text; empty for other windows
        QMessageBox::Icon Icon = QMessageBox::NoIcon;
    };

    // Watches the Qt application from now on.
    TModalAnswers();
    // Fails the test when handlers are left over.
    ~TModalAnswers() override;

    // The next modal window goes to `handler`; handlers are used oldest first.
    void Next(THandler handler);
    // Handlers for the common answers: a message box's standard button, a dialog's button by its object name,
    // the window's close box.
    static THandler Press(QMessageBox::StandardButton button);
    static THandler Click(const char* buttonName);
    static THandler CloseBox();

    // The windows handed over so far, oldest first.
    const std::vector<TSeen>& Seen() const { return FSeen; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::deque<THandler> FHandlers;
    std::vector<TSeen> FSeen;
};

}  // namespace outlooktest
