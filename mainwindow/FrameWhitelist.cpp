/*
 * Shows the whitelist as a list of entries beside a panel of Add, Remove, Import List and Export
 * List buttons. Each row shows its entry as text but keeps the entry's exact bytes, and only those
 * bytes are read back. FSaved holds the lines as last loaded or written. SaveWhiteList hands
 * FSaved and the current rows to SaveWhiteListChanges, and rebuilds the list from what that
 * writes. Add, Remove and Import change the rows first and then save once, under shared::Guarded.
 * Export writes the rows to a file the user chooses.
 */
#include "mainwindow/FrameWhitelist.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QListWidget>
#include <QStringDecoder>

#include "mainwindow/MessageText.h"
#include "mainwindow/WhiteListFile.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "shared/Guarded.h"
#include "shared/MessageBox.h"
#include "shared/Pictures.h"
#include "shared/ViewButtons.h"

namespace mainwindow {

namespace {

constexpr const char* kAddCaption = "Enter Emailaddress or Domain";
constexpr const char* kAddPrompt = "Emailaddress:";
constexpr const char* kRemoveQuestionStart = "Are you sure you want to remove ";
constexpr const char* kRemoveQuestionEnd = " from the whitelist?";
constexpr const char* kImportCaption = "Import into Whitelist";
constexpr const char* kExportCaption = "Export Whitelist";
constexpr const char* kDefaultSuffix = "txt";
constexpr const char* kFileFilter = "Text files (*.txt);;All files (*)";

constexpr int kPanelWidth = 108;
constexpr QSize kButtonSize(101, 29);
constexpr int kItemHeight = 13;

// The file chosen in an open or save dialog; empty when none was.
QString ChooseFile(QWidget* parent, const char* caption, QFileDialog::AcceptMode mode) {
    // A non-native dialog. It yields an empty string when the user cancels or when no file is
    // selected.
    QFileDialog dialog(parent, caption);
    dialog.setObjectName(mode == QFileDialog::AcceptOpen ? "dlgOpen" : "dlgSave");
    dialog.setAcceptMode(mode);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setDefaultSuffix(kDefaultSuffix);
    dialog.setNameFilter(kFileFilter);
    // Only an open dialog insists on a file that exists; a save dialog may name a new one.
    if (mode == QFileDialog::AcceptOpen) dialog.setFileMode(QFileDialog::ExistingFile);
    if (shared::TModalDialogs::Exec(dialog) != QDialog::Accepted) return {};
    QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.first();
}

// The line as text, when it is UTF-8.
std::optional<QString> Utf8Text(const std::string& line) {
    // Stateless: each line is decoded on its own, so hasError reflects only this line's bytes.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(QByteArrayView(line.data(), static_cast<qsizetype>(line.size())));
    if (utf8.hasError()) return std::nullopt;
    return text;
}

// A line of the file as the list shows it: as UTF-8 when it is that, else byte for byte as Latin-1, so that every
// byte shows as some letter. Nothing is read back from the text shown: the row keeps the line's bytes.
QString DisplayText(const std::string& line) {
    // For example, a line holding the single byte 0xE9 is not valid UTF-8, so it shows as the
    // Latin-1 letter é.
    return Utf8Text(line).value_or(QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size())));
}

// An entry in small letters: all of it when it is UTF-8, else only A to Z, so that its other bytes stay.
std::string LowerEntry(const std::string& line) {
    std::optional<QString> text = Utf8Text(line);
    return text ? text->toLower().toStdString() : platform::LowerAscii(line);
}

}  // namespace

TfrmeWhitelist::TfrmeWhitelist(QWidget* parent) : QWidget(parent) {
    setObjectName("frmeWhitelist1");
    lbxWhiteList = new QListWidget(this);
    lbxWhiteList->setObjectName("lbxWhiteList");
    // Two columns of entries, filled top to bottom.
    lbxWhiteList->setFlow(QListView::TopToBottom);
    // With top-to-bottom flow, wrapping fills one column and then starts the next. Each cell is
    // 240 wide and kItemHeight + 4 = 17 high.
    lbxWhiteList->setWrapping(true);
    lbxWhiteList->setResizeMode(QListView::Adjust);
    lbxWhiteList->setUniformItemSizes(true);
    lbxWhiteList->setGridSize(QSize(240, kItemHeight + 4));

    QWidget* panel = shared::NewButtonPanel(this, kPanelWidth);
    SpeedButton1 =
        shared::NewViewButton(panel, "SpeedButton1", "Add", shared::PictureIcon(shared::TPicture::Add), kButtonSize);
    sbRemove =
        shared::NewViewButton(panel, "sbRemove", "Remove", shared::PictureIcon(shared::TPicture::Remove), kButtonSize);
    SpeedButton3 = shared::NewViewButton(panel, "SpeedButton3", "Import List",
                                         shared::PictureIcon(shared::TPicture::Import), kButtonSize);
    SpeedButton4 = shared::NewViewButton(panel, "SpeedButton4", "Export List",
                                         shared::PictureIcon(shared::TPicture::Export), kButtonSize);
    connect(SpeedButton1, &QToolButton::clicked, this, &TfrmeWhitelist::SpeedButton1Click);
    connect(sbRemove, &QToolButton::clicked, this, &TfrmeWhitelist::sbRemoveClick);
    connect(SpeedButton3, &QToolButton::clicked, this, &TfrmeWhitelist::SpeedButton3Click);
    connect(SpeedButton4, &QToolButton::clicked, this, &TfrmeWhitelist::SpeedButton4Click);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(lbxWhiteList, 1);
    layout->addWidget(panel);
}

// Reads the stored bytes, not the shown text, so a line shown through Latin-1 goes back out
// exactly as it came in.
std::vector<std::string> TfrmeWhitelist::Lines() const {
    std::vector<std::string> lines;
    for (int i = 0; i < lbxWhiteList->count(); ++i)
        lines.push_back(lbxWhiteList->item(i)->data(Qt::UserRole).toByteArray().toStdString());
    return lines;
}

void TfrmeWhitelist::AddRow(const std::string& entry) {
    auto* row = new QListWidgetItem(DisplayText(entry), lbxWhiteList);
    row->setData(Qt::UserRole, QByteArray(entry.data(), static_cast<qsizetype>(entry.size())));
}

void TfrmeWhitelist::SetLines(const std::vector<std::string>& lines) {
    lbxWhiteList->clear();
    for (const std::string& line : lines) AddRow(line);
    // FSaved is the baseline SaveWhiteListChanges compares the rows against, so it must match what
    // was just loaded or written.
    FSaved = lines;
}

void TfrmeWhitelist::LoadWhiteList() { SetLines(ReadWhiteListLines()); }

void TfrmeWhitelist::SaveWhiteList() {
    // When SaveWhiteListChanges returns no lines, the rows and FSaved are left as they are.
    if (std::optional<std::vector<std::string>> written = SaveWhiteListChanges(FSaved, Lines())) SetLines(*written);
}

void TfrmeWhitelist::Append(const std::string& entry) {
    // The row goes in before the save, so that Lines() includes the new entry.
    AddRow(entry);
    SaveWhiteList();
}

void TfrmeWhitelist::SpeedButton1Click() {
    QInputDialog input(this);
    input.setObjectName("InputBox");
    input.setWindowTitle(kAddCaption);
    input.setLabelText(kAddPrompt);
    input.setTextValue("");
    if (shared::TModalDialogs::Exec(input) != QDialog::Accepted) return;
    // The text is lowercased as a QString and stored as its UTF-8 bytes.
    std::string entry = input.textValue().toLower().toStdString();
    shared::Guarded(this, [&] { Append(entry); });
}

void TfrmeWhitelist::RemoveSelected() {
    QListWidgetItem* item = lbxWhiteList->currentItem();
    // A current item that is not selected does not count, so Remove does nothing then.
    if (item == nullptr || !item->isSelected()) return;
    QString question = kRemoveQuestionStart + item->text() + kRemoveQuestionEnd;
    if (shared::TMessageBox::Question(this, shared::kConfirmCaption, question) != QMessageBox::Yes) return;
    // The row must be gone before the save, so that Lines() no longer lists it.
    delete item;
    shared::Guarded(this, [&] { SaveWhiteList(); });
}

void TfrmeWhitelist::sbRemoveClick() { RemoveSelected(); }

void TfrmeWhitelist::SpeedButton3Click() {
    QString file = ChooseFile(this, kImportCaption, QFileDialog::AcceptOpen);
    if (file.isEmpty()) return;
    std::optional<std::string> content = platform::ReadWholeFile(file.toStdString());
    if (!content) return;
    // The duplicate check compares shown texts without regard to case, against every row including
    // those added earlier in this import, so a line repeated in the file is added once.
    for (const std::string& line : platform::SplitLines(*content)) {
        std::string entry = LowerEntry(line);
        QString shown = DisplayText(entry);
        bool known = false;
        for (int i = 0; i < lbxWhiteList->count() && !known; ++i)
            known = lbxWhiteList->item(i)->text().compare(shown, Qt::CaseInsensitive) == 0;
        if (!known) AddRow(entry);
    }
    // A single save for the whole import, after all its rows are in.
    shared::Guarded(this, [&] { SaveWhiteList(); });
}

void TfrmeWhitelist::SpeedButton4Click() {
    QString file = ChooseFile(this, kExportCaption, QFileDialog::AcceptSave);
    if (file.isEmpty()) return;
    std::string text;
    // Every entry ends with CRLF, and the bytes are written exactly as stored. An empty list
    // writes an empty file.
    for (const std::string& line : Lines()) text += line + "\r\n";
    shared::Guarded(this, [&] {
        // The file is written with mode 0644. A failed write becomes a runtime_error naming the
        // file, thrown inside Guarded.
        if (!platform::WriteFileAtomically(file.toStdString(), text, 0644))
            throw std::runtime_error("Cannot write file \"" + file.toStdString() + "\"");
    });
}

}  // namespace mainwindow
