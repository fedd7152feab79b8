#include "mainwindow/FrameMessages.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStyle>
#include <QTextCursor>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "mainwindow/MessageDialogs.h"
#include "mainwindow/MessageText.h"
#include "proxy/ProxyState.h"
#include "shared/BackgroundQueue.h"
#include "shared/DmodNonVisual.h"
#include "shared/EngineBinding.h"
#include "shared/Guarded.h"
#include "shared/MessageBox.h"
#include "shared/Pictures.h"
#include "shared/ViewButtons.h"

namespace mainwindow {

namespace {

constexpr const char* kErrorMessageSent = "The error message was send to the sender of the message.";
// The bounce reply's template: the row that the tray program makes with the table.
constexpr int32_t kReplyTemplateId = 1;

constexpr const char* kBlockCaption = "Block           ";
constexpr const char* kUnblockCaption = "Unblock       ";
constexpr const char* kAddToWhitelistCaption = "Add to whitelist";
constexpr const char* kSendComplaintCaption = "Send Complaint";
constexpr const char* kCutNotice = "This message is too big to show here whole: only its beginning is shown.";
constexpr const char* kShowWholeCaption = "Show whole message";
constexpr const char* kAttachmentsCaption = "Attachments:";
constexpr const char* kSaveAttachmentCaption = "Save attachment...";
constexpr const char* kSaveAttachmentTitle = "Save attachment";
constexpr const char* kAttachmentNotSaved = "The attachment could not be saved: %1";
// The attachment list shows this many rows before it scrolls, so that the message keeps its room.
constexpr int kAttachmentRows = 3;

// The header labels, before the field's text.
constexpr const char* kFromPrefix = "From: ";
constexpr const char* kToPrefix = "To: ";
constexpr const char* kReplyToPrefix = "Reply-To: ";
constexpr const char* kSubjectPrefix = "Subject: ";
constexpr const char* kDatePrefix = "Date: ";

// How much of the raw text goes into its box at a time: a 256 K piece takes some 20 to 40 ms, and the window
// answers between pieces.
constexpr qsizetype kRawTextPiece = 256 * 1024;

// About a dozen rows above the preview.
constexpr int kListHeight = 250;
constexpr int kSplitterWidth = 4;
constexpr int kButtonWidth = 101;
constexpr int kButtonHeight = 29;
const char* const kColumns[] = {"Status", "Sender", "Subject", "Date", "Size"};
// The first widths of Status, Sender and Size; the subject takes the room left, and the date column is as wide
// as a whole stored date ("2024-05-01 09:12:44") in the list's font.
constexpr int kStatusColumn = 0;
constexpr int kSenderColumn = 1;
constexpr int kSubjectColumn = 2;
constexpr int kDateColumn = 3;
constexpr int kSizeColumn = 4;
constexpr int kNarrowColumnWidth = 70;
constexpr int kSenderColumnWidth = 200;
constexpr const char* kWidestDate = "2024-05-01 09:12:44";
constexpr int kCellMargins = 24;
// Between a subject that is cut and the verdict beside it.
constexpr int kHeaderGap = 12;
// The mark on a message the classifier was unsure of stands out from the list's text, as a warning would.
constexpr QRgb kUnsureColour = qRgb(0xA0, 0x50, 0x00);

// The messages of a user that the classifier let through unsure of them, with its score: the list marks them.
constexpr std::string_view qryGetUnsureMessages = "select ID, Score from Messages where UserID=:ID and Reason=:Reason";

}  // namespace

THtmlViewer::THtmlViewer(QWidget* parent) : QTextBrowser(parent) {
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setFocusPolicy(Qt::StrongFocus);
    document()->setDefaultFont(QFont("Times New Roman"));
    document()->setDefaultStyleSheet("pre, code, tt { font-family: \"Courier New\"; }");
    QPalette colours = palette();
    colours.setColor(QPalette::Base, Qt::white);
    setPalette(colours);
}

QVariant THtmlViewer::loadResource(int, const QUrl&) {
    // One answer for every kind of resource: the document keeps its answers by address alone, so that a style
    // sheet's answer may later be asked for as an image of the same address, and a placeholder that is no
    // picture then makes it read the file itself. A transparent pixel as PNG is a picture to an image and
    // nothing usable to a style sheet.
    static const QByteArray placeholder = [] {
        QImage pixel(1, 1, QImage::Format_ARGB32);
        pixel.fill(Qt::transparent);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        pixel.save(&buffer, "PNG");
        return png;
    }();
    return placeholder;
}

bool OpensLink(const QUrl& link) {
    for (const char* scheme : {"http", "https", "mailto"})
        if (link.scheme().compare(QLatin1String(scheme), Qt::CaseInsensitive) == 0) return true;
    return false;
}

TMessageItem::TMessageItem(int32_t messageId, int32_t accountId, const int& sortColumn)
    : MessageId(messageId), AccountID(accountId), FSortColumn(sortColumn) {}

std::vector<std::string> TMessageItem::SubItems() const {
    std::vector<std::string> items;
    for (int column = 1; column <= 4; ++column) items.push_back(text(column).toStdString());
    return items;
}

bool TMessageItem::operator<(const QTreeWidgetItem& other) const {
    const auto* row = dynamic_cast<const TMessageItem*>(&other);
    return row != nullptr && CompareMessageRows(FSortColumn, SubItems(), row->SubItems()) < 0;
}

TfrmeMessages::TfrmeMessages(proxy::TdmPop3Server& server, const TDesign& design, QWidget* parent)
    : QWidget(parent), FServer(server) {
    setObjectName(design.ObjectName);
    FSpam = design.Spam;

    FButtons = shared::NewButtonPanel(this, design.ButtonPanelWidth);

    auto* panel2 = new QWidget(this);
    panel2->setObjectName("Panel2");
    auto* splitter = new QSplitter(Qt::Vertical, panel2);
    splitter->setObjectName("Splitter1");
    splitter->setHandleWidth(kSplitterWidth);
    splitter->setChildrenCollapsible(false);

    lvMessages = new QTreeWidget(splitter);
    lvMessages->setObjectName("lvMessages");
    lvMessages->setRootIsDecorated(false);
    lvMessages->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Several rows may be chosen, for Delete; the preview shows the current one.
    lvMessages->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lvMessages->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvMessages->setUniformRowHeights(true);
    lvMessages->setHeaderLabels({kColumns[0], kColumns[1], kColumns[2], kColumns[3], kColumns[4]});
    lvMessages->setColumnWidth(kStatusColumn, kNarrowColumnWidth);
    lvMessages->setColumnWidth(kSenderColumn, kSenderColumnWidth);
    lvMessages->setColumnWidth(kSizeColumn, kNarrowColumnWidth);
    lvMessages->setColumnWidth(kDateColumn, lvMessages->fontMetrics().horizontalAdvance(kWidestDate) + kCellMargins);
    if (!design.Spam) lvMessages->headerItem()->setTextAlignment(kSizeColumn, Qt::AlignRight | Qt::AlignVCenter);
    lvMessages->header()->setSectionsClickable(true);
    lvMessages->header()->setStretchLastSection(false);
    lvMessages->header()->setSectionResizeMode(kSubjectColumn, QHeaderView::Stretch);
    EmptyHint = new shared::TEmptyHint(lvMessages, QString());
    connect(lvMessages, &QTreeWidget::currentItemChanged, this, &TfrmeMessages::lvMessagesChange);
    connect(lvMessages->header(), &QHeaderView::sectionClicked, this, &TfrmeMessages::lvMessagesColumnClick);

    auto* lower = new QWidget(splitter);
    auto* header = new QWidget(lower);
    header->setObjectName(design.HeaderName);
    header->setFixedHeight(design.HeaderHeight);
    auto label = [header](const char* name, const char* caption) {
        auto* l = new QLabel(caption, header);
        l->setObjectName(name);
        l->setTextFormat(Qt::PlainText);
        return l;
    };
    labFrom = label("labFrom", "");
    labTo = label("labTo", "");
    LabReplyTo = label("LabReplyTo", "");
    LabSubject = label("LabSubject", "");
    labDate = label("labDate", "");
    labVerdict = label("labVerdict", "");
    // A long verdict, subject or address never widens the window: the labels of the message's own texts may be
    // cut, the verdict is shown whole.
    for (QLabel* text : {labFrom, labTo, LabReplyTo, LabSubject}) text->setMinimumWidth(1);
    // The addresses on the first line; the date and the verdict beside the subject, which the list shows too, so
    // that the addresses keep their room.
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(4, 1, 4, 1);
    headerLayout->setSpacing(1);
    auto* addresses = new QHBoxLayout;
    addresses->setSpacing(kHeaderGap);
    // Each address as long as it is while the line has room; a cut one shows whole as its tool tip.
    addresses->addWidget(labFrom);
    addresses->addWidget(labTo);
    addresses->addWidget(LabReplyTo);
    addresses->addStretch(1);
    auto* subject = new QHBoxLayout;
    subject->setSpacing(kHeaderGap);
    subject->addWidget(LabSubject, 1);
    subject->addWidget(labDate, 0, Qt::AlignRight);
    subject->addWidget(labVerdict, 0, Qt::AlignRight);
    headerLayout->addLayout(addresses);
    headerLayout->addLayout(subject);

    auto* panel4 = new QFrame(lower);
    panel4->setObjectName("Panel4");
    panel4->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    memoDetails = new QPlainTextEdit(panel4);
    memoDetails->setObjectName("memoDetails");
    memoDetails->setReadOnly(true);
    memoDetails->setLineWrapMode(QPlainTextEdit::NoWrap);
    Qt::ScrollBarPolicy memoBars = design.Spam ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff;
    memoDetails->setHorizontalScrollBarPolicy(memoBars);
    memoDetails->setVerticalScrollBarPolicy(memoBars);
    memoDetails->setFont(QFont("Courier New"));
    memoDetails->hide();
    memoDetails->setUndoRedoEnabled(false);
    FRawTimer = new QTimer(this);
    FRawTimer->setSingleShot(true);
    FRawTimer->setInterval(0);
    connect(FRawTimer, &QTimer::timeout, this, &TfrmeMessages::AppendRawTextPiece);
    wbBody = new THtmlViewer(panel4);
    wbBody->setObjectName("wbBody");
    if (design.Spam) wbBody->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    connect(wbBody, &QTextBrowser::anchorClicked, this, &TfrmeMessages::wbBodyHotSpotClick);
    pnlCut = new QFrame(panel4);
    pnlCut->setObjectName("pnlCut");
    auto* labCut = new QLabel(kCutNotice, pnlCut);
    labCut->setObjectName("labCut");
    labCut->setWordWrap(true);
    butShowWhole = new QPushButton(kShowWholeCaption, pnlCut);
    butShowWhole->setObjectName("butShowWhole");
    connect(butShowWhole, &QPushButton::clicked, this, &TfrmeMessages::butShowWholeClick);
    auto* cutLayout = new QHBoxLayout(pnlCut);
    cutLayout->setContentsMargins(4, 2, 4, 2);
    cutLayout->addWidget(labCut, 1);
    cutLayout->addWidget(butShowWhole);
    pnlCut->hide();
    pnlAttachments = new QFrame(panel4);
    pnlAttachments->setObjectName("pnlAttachments");
    auto* labAttachments = new QLabel(kAttachmentsCaption, pnlAttachments);
    lstAttachments = new QListWidget(pnlAttachments);
    lstAttachments->setObjectName("lstAttachments");
    connect(lstAttachments, &QListWidget::itemDoubleClicked, this, &TfrmeMessages::butSaveAttachmentClick);
    butSaveAttachment = new QPushButton(kSaveAttachmentCaption, pnlAttachments);
    butSaveAttachment->setObjectName("butSaveAttachment");
    connect(butSaveAttachment, &QPushButton::clicked, this, &TfrmeMessages::butSaveAttachmentClick);
    auto* attachmentsLayout = new QHBoxLayout(pnlAttachments);
    attachmentsLayout->setContentsMargins(4, 2, 4, 2);
    attachmentsLayout->addWidget(labAttachments);
    attachmentsLayout->addWidget(lstAttachments, 1);
    attachmentsLayout->addWidget(butSaveAttachment);
    // The message takes what room there is; the list keeps the height of its rows.
    pnlAttachments->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    pnlAttachments->hide();
    auto* panel4Layout = new QVBoxLayout(panel4);
    panel4Layout->setContentsMargins(1, 1, 1, 1);
    panel4Layout->setSpacing(0);
    panel4Layout->addWidget(memoDetails);
    panel4Layout->addWidget(pnlCut);
    panel4Layout->addWidget(wbBody);
    panel4Layout->addWidget(pnlAttachments);

    auto* lowerLayout = new QVBoxLayout(lower);
    lowerLayout->setContentsMargins(0, 0, 0, 0);
    lowerLayout->setSpacing(0);
    lowerLayout->addWidget(header);
    lowerLayout->addWidget(panel4, 1);
    splitter->addWidget(lvMessages);
    splitter->addWidget(lower);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({kListHeight, 1000});

    auto* panel2Layout = new QVBoxLayout(panel2);
    panel2Layout->setContentsMargins(0, 0, 0, 0);
    panel2Layout->addWidget(splitter);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(panel2, 1);
    layout->addWidget(FButtons);

    sbBlock = AddButton("sbBlock", kBlockCaption, shared::PictureIcon(shared::TPicture::Block));
    connect(sbBlock, &QToolButton::clicked, this, &TfrmeMessages::sbBlockClick);
    sbAddToWhitelist =
        AddButton("sbAddToWhitelist", kAddToWhitelistCaption, shared::PictureIcon(shared::TPicture::AddToWhitelist));
    sbSendError = AddButton("sbSendError", design.SendErrorCaption, shared::PictureIcon(shared::TPicture::SendError));
    connect(sbSendError, &QToolButton::clicked, this, &TfrmeMessages::sbSendErrorClick);
    // Two states: the raw text is offered while the message shows, the message while the raw text shows.
    QIcon details;
    details.addPixmap(QPixmap::fromImage(shared::DrawPicture(shared::TPicture::ViewDetails, shared::kActionImageSize)),
                      QIcon::Normal, QIcon::Off);
    details.addPixmap(QPixmap::fromImage(shared::DrawPicture(shared::TPicture::ViewMessage, shared::kActionImageSize)),
                      QIcon::Normal, QIcon::On);
    FViewDetails = AddButton(design.ViewDetailsName, design.ViewDetailsCaption, details);
    FViewDetails->setCheckable(true);
    if (!design.Spam) AddButton("sbSendComplaint", kSendComplaintCaption, QIcon())->hide();
}

QToolButton* TfrmeMessages::AddButton(const char* name, const char* caption, QIcon icon, int position) {
    return shared::NewViewButton(FButtons, name, caption, icon, QSize(kButtonWidth, kButtonHeight), position);
}

void TfrmeMessages::BeginLoad() {
    for (QLabel* text : {labFrom, labTo, LabReplyTo, LabSubject, labDate, labVerdict}) text->clear();
    FRecipient.clear();
    FSortColumn = -1;
}

void TfrmeMessages::FillList(std::string_view sql, int32_t userId, int32_t accountId) {
    // A load while rows are chosen (new mail arrived, a rule moved another message) keeps those still listed
    // chosen, the first of them shown, and the list where the user scrolled it.
    const std::vector<int32_t> chosen = SelectedIds();
    const std::unordered_set<int32_t> keep(chosen.begin(), chosen.end());
    const int scrolled = lvMessages->verticalScrollBar()->value();
    BeginLoad();
    bool any = false;
    int32_t first = 0;
    TMessageItem* kept = nullptr;
    {
        std::scoped_lock lock(FServer.DatabaseLock);
        // No change event while the lock is held: showing a message takes the lock itself.
        QSignalBlocker quiet(lvMessages);
        lvMessages->setUpdatesEnabled(false);
        struct TUpdates {
            QWidget* List;
            ~TUpdates() { List->setUpdatesEnabled(true); }
        } endUpdate{lvMessages};
        lvMessages->clearSelection();
        lvMessages->clear();
        std::unordered_map<int32_t, int32_t> unsure;
        SQLite::Statement unsureQuery = FServer.Database().Prepare(qryGetUnsureMessages);
        unsureQuery.bind(":ID", userId);
        unsureQuery.bind(":Reason", vrUnsure);
        while (unsureQuery.executeStep()) {
            const SQLite::Column score = unsureQuery.getColumn("Score");
            unsure.emplace(unsureQuery.getColumn("ID").getInt(), score.isNull() ? -1 : score.getInt());
        }
        SQLite::Statement query = FServer.Database().Prepare(sql);
        query.bind(":ID", userId);
        if (sql == proxy::TdmPop3Server::qryGetMessageList) query.bind(":AccountID", accountId);
        QList<QTreeWidgetItem*> rows;
        while (query.executeStep()) {
            int32_t id = query.getColumn("DB_ID").getInt();
            if (!any) first = id;
            any = true;
            auto* row = new TMessageItem(id, accountId, FSortColumn);
            row->setText(1, QString::fromStdString(query.getColumn("Sender").getString()));
            row->setText(2, QString::fromStdString(query.getColumn("Subject").getString()));
            row->setText(3, QString::fromStdString(query.getColumn("Date").getString()));
            row->setText(4, QString::number(query.getColumn("Size").getInt64()));
            if (!FSpam) row->setTextAlignment(kSizeColumn, Qt::AlignRight | Qt::AlignVCenter);
            if (const auto doubt = unsure.find(id); doubt != unsure.end()) {
                row->setText(kStatusColumn, kUnsureMark);
                row->setForeground(kStatusColumn, QColor(kUnsureColour));
                row->setToolTip(kStatusColumn, QString::fromStdString(UnsureHint(doubt->second)));
            }
            rows.append(row);
        }
        lvMessages->addTopLevelItems(rows);
        for (QTreeWidgetItem* row : rows) {
            if (!keep.contains(static_cast<TMessageItem*>(row)->MessageId)) continue;
            row->setSelected(true);
            if (kept == nullptr) kept = static_cast<TMessageItem*>(row);
        }
    }
    // The scroll bar's range follows the new rows only after a layout.
    lvMessages->doItemsLayout();
    lvMessages->verticalScrollBar()->setValue(scrolled);
    if (kept != nullptr)
        DisplayMessage(kept->MessageId);
    else if (any)
        DisplayMessage(first);
}

std::string TfrmeMessages::StoredText(int32_t messageId) {
    std::scoped_lock lock(FServer.DatabaseLock);
    SQLite::Statement query = FServer.Database().Prepare(proxy::TdmPop3Server::qryGetSingleMsg);
    query.bind(":DB_ID", messageId);
    return query.executeStep() ? query.getColumn("Data").getString() : std::string();
}

void TfrmeMessages::DisplayMessage(int32_t messageId) {
    const std::string stored = StoredText(messageId);
    FShownId = messageId;
    FStoredSize = stored.size();
    bool judged = false;
    std::optional<int32_t> reason;
    int32_t score = -1;
    {
        std::scoped_lock lock(FServer.DatabaseLock);
        SQLite::Statement query = FServer.Database().Prepare(proxy::TdmPop3Server::qryGetMessageVerdict);
        query.bind(":DB_ID", messageId);
        if (query.executeStep()) {
            judged = true;
            if (const SQLite::Column column = query.getColumn("Reason"); !column.isNull()) reason = column.getInt();
            if (const SQLite::Column column = query.getColumn("Score"); !column.isNull()) score = column.getInt();
        }
    }
    // What the learning classifier has learned by now; the engine is asked only for such a message, and not
    // under DatabaseLock.
    const std::string verdict =
        judged ? VerdictText(reason, score, reason == vrLearning ? shared::EngineLessons() : std::nullopt) : "";
    labVerdict->setText(QString::fromStdString(verdict));
    ShowRawText(QString::fromStdString(stored));
    TMessagePreview preview = PreviewMessage(stored);
    const auto field = [](const char* prefix, const std::string& text) {
        return prefix + QString::fromStdString(text);
    };
    const auto show = [&](QLabel* label, const char* prefix, const std::string& text) {
        label->setText(field(prefix, text));
        label->setToolTip(QString::fromStdString(text));
    };
    show(labFrom, kFromPrefix, preview.From);
    show(labTo, kToPrefix, preview.To);
    FRecipient = preview.ToAddress;
    show(LabReplyTo, kReplyToPrefix, preview.ReplyTo);
    // Most mail names no Reply-To: then the sender and the recipients have the line to themselves.
    LabReplyTo->setVisible(!preview.ReplyTo.empty());
    show(LabSubject, kSubjectPrefix, preview.Subject);
    labDate->setText(preview.Date.empty() ? QString() : field(kDatePrefix, preview.Date));
    FCut = preview.Cut;
    wbBody->setHtml(QString::fromStdString(preview.Html));
    ShowCutNotice();
    ShowAttachments(std::move(preview.Attachments));
}

void TfrmeMessages::ShowAttachments(std::vector<TAttachment> attachments) {
    FAttachments = std::move(attachments);
    lstAttachments->clear();
    const QIcon file = style()->standardIcon(QStyle::SP_FileIcon);
    for (const TAttachment& attachment : FAttachments)
        lstAttachments->addItem(new QListWidgetItem(
            file, QString::fromStdString(attachment.Name + " (" + SizeText(attachment.Content.size()) + ")")));
    if (!FAttachments.empty()) {
        lstAttachments->setCurrentRow(0);
        // As high as its rows, up to kAttachmentRows; more scroll.
        const int rows = std::min<int>(static_cast<int>(FAttachments.size()), kAttachmentRows);
        lstAttachments->setFixedHeight(lstAttachments->sizeHintForRow(0) * rows + 2 * lstAttachments->frameWidth());
    }
    pnlAttachments->setVisible(!FAttachments.empty());
}

void TfrmeMessages::butSaveAttachmentClick() {
    const int row = lstAttachments->currentRow();
    if (row < 0 || static_cast<std::size_t>(row) >= FAttachments.size()) return;
    // The list was read from the beginning of a long message: the attachment is read whole from all of it.
    TAttachment attachment = FAttachments[static_cast<std::size_t>(row)];
    if (FStoredSize > platform::kMaxParsedOctets) {
        const std::string stored = StoredText(FShownId);
        std::vector<TAttachment> whole = PreviewMessage(stored, stored.size()).Attachments;
        if (static_cast<std::size_t>(row) < whole.size()) attachment = std::move(whole[static_cast<std::size_t>(row)]);
    }
    QFileDialog dialog(this, kSaveAttachmentTitle);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // The name the message gives, never a folder of its choosing.
    dialog.selectFile(QString::fromStdString(SafeFileName(attachment.Name)));
    if (shared::TModalDialogs::Exec(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    QSaveFile file(dialog.selectedFiles().first());
    const bool saved = file.open(QIODevice::WriteOnly) &&
                       file.write(attachment.Content.data(), static_cast<qint64>(attachment.Content.size())) ==
                           static_cast<qint64>(attachment.Content.size()) &&
                       file.commit();
    if (!saved)
        shared::TMessageBox::Critical(this, shared::kErrorCaption,
                                      QString(kAttachmentNotSaved).arg(file.errorString()));
}

void TfrmeMessages::ClearPreview() {
    lvMessages->clearSelection();
    wbBody->clear();
    ShowAttachments({});
    ShowRawText(QString());
    FCut = false;
    ShowCutNotice();
}

void TfrmeMessages::ShowRawText(QString text) {
    FRawTimer->stop();
    FRawText = std::move(text);
    FRawShown = 0;
    memoDetails->clear();
    AppendRawTextPiece();
}

void TfrmeMessages::AppendRawTextPiece() {
    const qsizetype size = FRawText.size();
    qsizetype end = std::min(FRawShown + kRawTextPiece, size);
    if (end < size) {
        // A piece ends after a line break when it holds one, so that a CR LF pair stays together, and never
        // inside a character.
        const qsizetype lineEnd = FRawText.lastIndexOf(QLatin1Char('\n'), end - 1);
        if (lineEnd >= FRawShown)
            end = lineEnd + 1;
        else if (FRawText.at(end - 1).isHighSurrogate() || FRawText.at(end - 1) == QLatin1Char('\r'))
            --end;
    }
    QTextCursor cursor(memoDetails->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(FRawText.mid(FRawShown, end - FRawShown));
    FRawShown = end;
    if (FRawShown < size)
        FRawTimer->start();
    else
        FRawText.clear();
}

void TfrmeMessages::ShowCutNotice() { pnlCut->setVisible(FCut && memoDetails->isHidden()); }

void TfrmeMessages::butShowWholeClick() {
    if (memoDetails->isHidden()) ToggleDetails();
}

std::optional<TfrmeMessages::TRuleTarget> TfrmeMessages::SelectedTarget() const {
    TMessageItem* row = SelectedRow();
    if (row == nullptr) return std::nullopt;
    std::vector<std::string> items = row->SubItems();
    return TRuleTarget{items[0], SenderDomain(items[0]), items[1], row->MessageId, row->AccountID};
}

TMessageItem* TfrmeMessages::SelectedRow() const {
    QList<QTreeWidgetItem*> selected = lvMessages->selectedItems();
    return selected.isEmpty() ? nullptr : static_cast<TMessageItem*>(selected.first());
}

std::vector<int32_t> TfrmeMessages::SelectedIds() const {
    std::vector<int32_t> ids;
    for (int i = 0; i < lvMessages->topLevelItemCount(); ++i) {
        const auto* row = static_cast<const TMessageItem*>(lvMessages->topLevelItem(i));
        if (row->isSelected()) ids.push_back(row->MessageId);
    }
    return ids;
}

void TfrmeMessages::lvMessagesChange(QTreeWidgetItem* item) {
    if (item == nullptr) return;
    int32_t id = static_cast<TMessageItem*>(item)->MessageId;
    shared::Guarded(this, [&] { DisplayMessage(id); });
}

void TfrmeMessages::lvMessagesColumnClick(int column) {
    int number = column + 1;
    FSortColumn = FSortColumn == number ? -number : number;
    lvMessages->sortItems(column, Qt::AscendingOrder);
}

void TfrmeMessages::wbBodyHotSpotClick(const QUrl& link) {
    if (OpensLink(link)) QDesktopServices::openUrl(link);
}

void TfrmeMessages::ToggleDetails() {
    bool rawShown = !memoDetails->isHidden();
    wbBody->setVisible(rawShown);
    memoDetails->setVisible(!rawShown);
    FViewDetails->setChecked(!rawShown);
    ShowCutNotice();
}

void TfrmeMessages::sbBlockClick() {
    std::optional<TRuleTarget> target = SelectedTarget();
    if (!target) return;
    const TRuleTarget rule = *target;
    TfrmBlockMsg dialog(this);
    dialog.Decorate(rule.Sender, rule.Domain, rule.Subject);
    int result = shared::TModalDialogs::Exec(dialog);
    if (result != QDialog::Accepted && result != mrYes) return;
    shared::Guarded(this, [&] {
        const auto blockType = static_cast<uint16_t>(dialog.GetBlockType(rule.Sender, rule.Domain, rule.Subject));
        const bool global = result == QDialog::Accepted;
        // The rule goes to the engine beside the window, since a rule for the global list waits for the list
        // service; the message moves at once.
        shared::RuleQueue().Post([rule, global, blockType] {
            shared::EngineBlock(global, rule.Sender, rule.Domain, rule.Subject, blockType);
        });
        MoveAndLearn(rule.MessageId, true);
        Reload(rule.AccountID);
    });
}

void TfrmeMessages::MoveAndLearn(int32_t messageId, bool junk) {
    FServer.SetSpamFlag(messageId, junk);
    FServer.SetReason(messageId, junk ? vrBlockRule : vrUnblockRule);
    std::string text = StoredText(messageId);
    if (text.empty()) return;
    // Learning writes the classifier's store, which the proxy or the add-in may hold for a while: it goes to the
    // engine beside the window, behind the rule, in the order the user gave them.
    shared::RuleQueue().Post([text = std::move(text), junk] { shared::EngineLearnMessage(text, junk); });
}

void TfrmeMessages::sbSendErrorClick() {
    TMessageItem* row = SelectedRow();
    if (row == nullptr) return;
    std::vector<std::string> items = row->SubItems();
    std::string from = items[0];
    std::string subject = items[1];
    std::string date = FormatReplyDate(items[2]);
    std::string to = FRecipient;
    // The reply is made here, from the template under DatabaseLock; sending it waits for DNS and SMTP servers
    // and runs beside the window. The notice follows whatever became of it.
    std::function<void()> send = [] {};
    try {
        std::string body;
        FServer.ComposeReply(from, to, kReplyTemplateId, date, body, subject);
        send = [from, to, body, subject] { shared::TdmNonVisual().SendReply(from, from, body, subject, to); };
    } catch (...) {
        // Nothing to send.
    }
    sbSendError->setEnabled(false);
    shared::ReplyQueue().Post(std::move(send), this, [this](std::exception_ptr) {
        sbSendError->setEnabled(true);
        shared::TMessageBox::Information(this, shared::kInformationCaption, kErrorMessageSent);
        emit SendErrorDone();
    });
}

TfrmeInbox::TfrmeInbox(proxy::TdmPop3Server& server, QWidget* parent)
    : TfrmeMessages(
          server, {"frmeInbox1", false, 110, "pnlHeader", 36, "Send Error       ", "sbViewHeadres", "View Details    "},
          parent) {
    connect(FViewDetails, &QToolButton::clicked, this, &TfrmeInbox::sbViewHeadresClick);
}

void TfrmeInbox::LoadMessages(int32_t userId, int32_t accountId) {
    FillList(proxy::TdmPop3Server::qryGetMessageList, userId, accountId);
}

void TfrmeInbox::sbViewHeadresClick() { ToggleDetails(); }

void TfrmeInbox::Reload(int32_t accountId) { LoadMessages(proxy::CurrentUserId, accountId); }

TfrmeSpambox::TfrmeSpambox(proxy::TdmPop3Server& server, QWidget* parent)
    : TfrmeMessages(server,
                    {"frmeSpambox1", true, 112, "Panel3", 35, "Send Error      ", "sbViewDetails", "View Details   "},
                    parent) {
    sbUnblock = AddButton("sbUnblock", kUnblockCaption, shared::PictureIcon(shared::TPicture::Unblock), 1);
    connect(sbUnblock, &QToolButton::clicked, this, &TfrmeSpambox::sbUnblockClick);
    connect(FViewDetails, &QToolButton::clicked, this, &TfrmeSpambox::sbViewDetailsClick);
}

void TfrmeSpambox::LoadMessages(int32_t userId) { FillList(proxy::TdmPop3Server::qryGetSpamList, userId, 0); }

void TfrmeSpambox::sbViewDetailsClick() { ToggleDetails(); }

void TfrmeSpambox::Reload(int32_t) { LoadMessages(proxy::CurrentUserId); }

void TfrmeSpambox::sbUnblockClick() {
    std::optional<TRuleTarget> target = SelectedTarget();
    if (!target) return;
    const TRuleTarget rule = *target;
    TFrmUnblockMsg dialog(this);
    dialog.Decorate(rule.Sender, rule.Domain, rule.Subject);
    if (shared::TModalDialogs::Exec(dialog) != QDialog::Accepted) return;
    shared::Guarded(this, [&] {
        const auto blockType = static_cast<uint16_t>(dialog.GetBlockType(rule.Sender, rule.Domain, rule.Subject));
        shared::RuleQueue().Post(
            [rule, blockType] { shared::EngineUnBlock(false, rule.Sender, rule.Domain, rule.Subject, blockType); });
        // Out of the spam box: the classifier learns the message as good.
        MoveAndLearn(rule.MessageId, false);
        LoadMessages(proxy::CurrentUserId);
    });
}

}  // namespace mainwindow
