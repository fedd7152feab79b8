#pragma once
// TfrmOptions, the settings dialog: the proxy's settings in the Pop3 and Main sections and the user's spam-box
// login in the mail tables. LoadSettings and SaveSettings also update the proxy's copies of the settings
// (TdmPop3Server::Settings), so that the library holds what the dialog last read or stored. Its Learning page
// shows what the engine's classifier has learned and lets the user make it forget. Main thread only.

#include <QDialog>

#include "proxy/Pop3ServerModule.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;

namespace mainwindow {

class TfrmOptions : public QDialog {
    Q_OBJECT
public:
    explicit TfrmOptions(proxy::TdmPop3Server& server, QWidget* parent = nullptr);

    // Fills the controls from the settings (they keep their design state when the settings cannot be read)
    // and the spam-box user name of CurrentUserId. No password is ever shown.
    void LoadSettings();
    // Stores the controls into the proxy's copies, the settings and the spam-box login. A typed login
    // password is stored as a hash; with none typed, a stored clear text is replaced by its hash.
    void SaveSettings();

    QTabWidget* PageControl1;
    QWidget* tsGeneral;
    QWidget* tsFiltering;
    QWidget* tsSpamAction;
    QRadioButton* rbIconDisabled;
    QRadioButton* rbIconShowNewMail;
    QRadioButton* rbIconShowNewMailAndSpam;
    QCheckBox* cbIconReset;
    QCheckBox* cbUsePassword;
    QLineEdit* edtLoginPassword;
    // The global list service's base address (Main / ListServiceBaseUrl); empty: none. The engine reads it
    // when it loads, so a change counts from the next start.
    QLineEdit* edtListServiceBaseUrl;
    QCheckBox* cbFilterWhiteList;
    QCheckBox* cbFilterGlobalBlock;
    QCheckBox* cbFilterPrivateBlock;
    QCheckBox* cbFilterPrivateUnblock;
    QCheckBox* cbDefaultSender;
    QCheckBox* cbDefaultDomain;
    QCheckBox* cbDefaultSubject;
    QRadioButton* rbSpamReceiveIgnore;
    QRadioButton* rbSpamReceiveMark;
    QLineEdit* edtSubjectPrefix;
    QRadioButton* rbSpamReceiveLocalDelete;
    QRadioButton* rbSpamReceiveRemoteDelete;
    QCheckBox* cbAutoSendError;
    QLineEdit* edtSpamUserName;
    QLineEdit* edtSpamPassword;
    // The Learning page: the classifier's lessons of each kind, the words it knows, the room its store takes,
    // whether it is trusted yet (or why the figures are missing), and the button that makes it forget.
    QWidget* tsLearning;
    QLabel* labJunkLessons;
    QLabel* labGoodLessons;
    QLabel* labTokens;
    QLabel* labStoreSize;
    QLabel* labLessonsState;
    QPushButton* butForgetLessons;

    // Shows what the classifier has learned now (LoadSettings does too). Asks the engine on this thread: its
    // store is read beside any writer.
    void ShowLessons();

public slots:
    // "Forget what was learned": asks first (Yes/No); on Yes the engine empties the classifier's store behind the
    // lessons already queued, then the figures show again and a failure is told in a box. Nothing on No.
    void butForgetLessonsClick();

signals:
    // The forgetting has ended, well or not, and the figures show again (the tests wait for it).
    void ForgetLessonsDone();

private:
    void CreateGeneralPage();
    void CreateFilteringPage();
    void CreateSpamActionPage();
    void CreateLearningPage();

    proxy::TdmPop3Server& FServer;
    QPushButton* butOK;
    QPushButton* butCancel;
    QPushButton* Button4;
};

}  // namespace mainwindow
