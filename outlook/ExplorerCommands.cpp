#include "outlook/ExplorerCommands.h"

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QWidget>
#include <optional>
#include <random>

#include "outlook/Addin.h"
#include "outlook/FormBlockSettings.h"
#include "outlook/MessageFields.h"
#include "platform/Text.h"
#include "shared/BackgroundQueue.h"
#include "shared/EngineBinding.h"
#include "shared/Guarded.h"
#include "shared/MessageBox.h"
#include "shared/Pictures.h"

namespace outlook {

using com::Check;
using com::TComPtr;

namespace {

constexpr const char* kStandardBarName = "Standard";
constexpr const char* kNoEmailSelected = "No e-mail is selected";
constexpr const char* kEmptyFolderQuestion = "Are you sure you want to delete all items in the Varnok folder?";
constexpr const char* kWebPage = "index.asp";
// The clipboard format of rich text.
constexpr const char* kRichTextFormat = "text/rtf";
constexpr int kNoImage = -1;
constexpr QSize kImageSize(32, 20);

using TClickHandler = void (TTessary::*)(TAddinOutlookButton&, om::CommandBarButton*, VARIANT_BOOL&);

// One control of the add-in: on the Standard bar, or (InMenu) in the "Varnok" menu, which is the first row.
struct TCommand {
    const char* Caption;
    bool InMenu;
    int32_t Type;
    bool BeginGroup;
    int Image;
    const char* Key;
    TClickHandler Click;
};

// The controls in the order they are added.
const TCommand kCommands[] = {
    {"Varnok", false, om::msoControlPopup, true, kNoImage, "", nullptr},
    {"Block mail", true, om::msoControlButton, true, kImageBlock, "Block_Spam", &TTessary::BlockClick},
    {"Unblock mail", true, om::msoControlButton, false, kImageUnblock, "Unblock_Spam", &TTessary::UnblockClick},
    {"Send Error", true, om::msoControlButton, true, kNoImage, "Send_an_Error", &TTessary::SendErrorClick},
    {"Empty Varnok folder", true, om::msoControlButton, true, kNoImage, "Empty_Varnok", &TTessary::EmptyFolderClick},
    {"Varnok on the Web", true, om::msoControlButton, true, kImageWeb, "Spam", &TTessary::WebClick},
    {"Block", false, om::msoControlButton, true, kImageBlock, "", &TTessary::BlockClick},
    {"Unblock", false, om::msoControlButton, false, kImageUnblock, "", &TTessary::UnblockClick},
};

// The buttons that follow the selection.
constexpr const char* kSelectionCaptions[] = {"Block", "Unblock"};

// What the clipboard holds in the formats a face would overwrite.
class TSaveClipboard {
public:
    explicit TSaveClipboard(const QClipboard& clipboard) {
        const QMimeData* data = clipboard.mimeData();
        if (data == nullptr) return;
        if (data->hasText()) FText = data->text();
        if (data->hasFormat(kRichTextFormat)) FRichText = data->data(kRichTextFormat);
        if (data->hasImage()) FPicture = qvariant_cast<QImage>(data->imageData());
    }

    // Puts back every format held before, and touches nothing when there was none.
    void Restore(QClipboard& clipboard) const {
        if (!FText && !FRichText && !FPicture) return;
        auto* data = new QMimeData;
        if (FText) data->setText(*FText);
        if (FRichText) data->setData(kRichTextFormat, *FRichText);
        if (FPicture) data->setImageData(*FPicture);
        clipboard.setMimeData(data);
    }

private:
    std::optional<QString> FText;
    std::optional<QByteArray> FRichText;
    std::optional<QImage> FPicture;
};

// A tag that no other control shares: the caption, "_", and a number in 0 .. 2147483646.
std::string FreshTag(const char* caption) {
    static std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int32_t> number(0, 2147483646);
    return std::string(caption) + "_" + std::to_string(number(generator));
}

// The window that owns a command's dialogs and boxes: the explorer's, else the active one.
uintptr_t OwnerWindow(om::Explorer* explorer) {
    uintptr_t window = 0;
    if (TComPtr<om::IOleWindow> oleWindow = com::QueryAs<om::IOleWindow>(explorer))
        if (com::Succeeded(oleWindow->GetWindow(&window)) && window != 0) return window;
    QWidget* active = QApplication::activeWindow();
    return active != nullptr ? static_cast<uintptr_t>(active->internalWinId()) : 0;
}

// The explorer's first selected item; throws "No e-mail is selected" when nothing is selected.
TComPtr<com::IDispatch> FirstSelected(om::Explorer& explorer) {
    TComPtr<om::Selection> selection;
    Check(explorer.GetSelection(selection.Put()));
    int32_t count = 0;
    Check(selection->GetCount(&count));
    if (count == 0) throw std::runtime_error(kNoEmailSelected);
    TComPtr<com::IDispatch> item;
    Check(selection->Item(1, item.Put()));
    return item;
}

// The fields of a selected message that the commands use; a field that cannot be read stays empty. A reply
// reads the recipient and the time, a rule the whole text, which the classifier learns.
struct TSelectedMessage {
    std::string Subject;
    std::string Sender;
    std::string Domain;
    std::string ReceivedBy;
    std::optional<mapi::FILETIME> Created;
    std::string Text;
};

TSelectedMessage ReadMessageFields(const TMapiSession& session, com::IDispatch* item, bool forReply) {
    TComPtr<om::MailItem> mailItem = com::QueryOrThrow<om::MailItem>(item);
    TComPtr<com::IUnknown> mapiObject;
    Check(mailItem->GetMAPIOBJECT(mapiObject.Put()));
    TComPtr<mapi::IMessage> message = com::QueryOrThrow<mapi::IMessage>(mapiObject.Get());
    TSelectedMessage fields;
    fields.Subject = session.ReadText(message.Get(), mapi::PR_SUBJECT).value_or("");
    fields.Sender = session.ReadText(message.Get(), mapi::PR_SENDER_EMAIL_ADDRESS).value_or("");
    fields.Domain = SenderDomain(fields.Sender);
    if (forReply) {
        fields.ReceivedBy = session.ReadText(message.Get(), mapi::PR_RECEIVED_BY_EMAIL_ADDRESS).value_or("");
        fields.Created = session.ReadTime(message.Get(), mapi::PR_CREATION_TIME);
    } else {
        fields.Text = WholeMessageText(session, message.Get(), fields.Sender, fields.Subject);
    }
    return fields;
}

// The frame of the three message commands: the explorer's window as the owner of whatever they show, the
// explorer's first selected message read through a MAPI session that lasts until `body` ends, and whatever
// fails shown in an error box over that window. `body` gets the owner, the item and its fields.
template <class TBody>
void RunMessageCommand(TAddinOutlookButton& button, bool forReply, TBody&& body) {
    if (button.Explorer == nullptr) return;
    // The records may go while a dialog is shown (the explorer closes): only what is held here is used.
    const TComPtr<om::Explorer> explorer(button.Explorer->DefaultInterface());
    const uintptr_t owner = OwnerWindow(explorer.Get());
    shared::Guarded(WindowOfHandle(owner), [&] {
        const TComPtr<com::IDispatch> item = FirstSelected(*explorer);
        const TMapiSession session(Module().Mapi);
        body(owner, item.Get(), ReadMessageFields(session, item.Get(), forReply));
    });
}

}  // namespace

QImage ilVarnokOutlook(int index) {
    static constexpr shared::TPicture kPictures[] = {shared::TPicture::Block, shared::TPicture::Unblock,
                                                     shared::TPicture::Web};
    QImage image(kImageSize, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    if (index < 0 || index >= static_cast<int>(std::size(kPictures))) return image;
    const QImage picture = shared::DrawPicture(kPictures[index], kImageSize.height());
    QPainter painter(&image);
    painter.drawImage((kImageSize.width() - picture.width()) / 2, 0, picture);
    return image;
}

void SetControlFace(int index, om::CommandBarControl* control) {
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return;
    TComPtr<om::CommandBarButton> button = com::QueryAs<om::CommandBarButton>(control);
    if (!button) return;
    QClipboard& clipboard = *QGuiApplication::clipboard();
    const TSaveClipboard saved(clipboard);
    clipboard.setImage(ilVarnokOutlook(index));
    button->SetStyle(om::msoButtonIconAndCaption);
    button->PasteFace();
    saved.Restore(clipboard);
}

TAddinOutlookButton::TAddinOutlookButton(om::CommandBarControl* control) : Control(control) {
    if (com::QueryAs<om::CommandBarButton>(control)) ConnectTo(control);
}

void TTessary::AddToolbar(TAddinExplorer& explorer) {
    try {
        TComPtr<om::CommandBars> bars;
        TComPtr<om::CommandBar> standard;
        Check(explorer.DefaultInterface()->GetCommandBars(bars.Put()));
        Check(bars->Item(kStandardBarName, standard.Put()));
        if (!standard) return;
        TComPtr<om::CommandBarControls> barControls;
        Check(standard->GetControls(barControls.Put()));
        TComPtr<om::CommandBarControls> menuControls;
        for (const TCommand& command : kCommands) {
            TAddinOutlookButton& record =
                AddControl(explorer, command.InMenu ? menuControls.Get() : barControls.Get(), command.Caption,
                           command.Image, command.Key, command.Type, command.BeginGroup);
            if (command.Type == om::msoControlPopup) {
                Check(com::QueryOrThrow<om::CommandBarPopup>(record.Control.Get())->GetControls(menuControls.Put()));
            } else {
                record.OnClick = [this, click = command.Click](TOutlookCommandBarButton& sender,
                                                               om::CommandBarButton* control, VARIANT_BOOL& cancel) {
                    (this->*click)(static_cast<TAddinOutlookButton&>(sender), control, cancel);
                };
            }
        }
    } catch (...) {
    }
}

TAddinOutlookButton& TTessary::AddControl(TAddinExplorer& explorer, om::CommandBarControls* parent, const char* caption,
                                          int imageIndex, const char* key, int32_t controlType, bool beginGroup) {
    if (parent == nullptr) throw com::TComError(com::E_POINTER);
    TComPtr<om::CommandBarControl> control;
    if (com::Failed(parent->Item(caption, control.Put())) || !control)
        Check(parent->Add(controlType, com::VARIANT_TRUE, control.Put()));
    Check(control->SetCaption(caption));
    Check(control->SetBeginGroup(beginGroup ? com::VARIANT_TRUE : com::VARIANT_FALSE));
    Check(control->SetTag(FreshTag(caption).c_str()));
    if (imageIndex >= 0) SetControlFace(imageIndex, control.Get());
    auto record = std::make_unique<TAddinOutlookButton>(control.Get());
    record->Explorer = &explorer;
    record->Key = key;
    explorer.Controls.push_back(std::move(record));
    return *explorer.Controls.back();
}

void TTessary::ExplorerActivate(TOutlookExplorer& sender) {
    auto* explorer = dynamic_cast<TAddinExplorer*>(&sender);
    if (explorer != nullptr && explorer->Controls.empty()) AddToolbar(*explorer);
}

void TTessary::ExplorerSelectionChange(TOutlookExplorer& sender) {
    auto* explorer = dynamic_cast<TAddinExplorer*>(&sender);
    if (explorer == nullptr) return;
    try {
        TComPtr<om::Selection> selection;
        Check(explorer->DefaultInterface()->GetSelection(selection.Put()));
        int32_t count = 0;
        Check(selection->GetCount(&count));
        const VARIANT_BOOL enabled = count > 0 ? com::VARIANT_TRUE : com::VARIANT_FALSE;
        for (const std::unique_ptr<TAddinOutlookButton>& record : explorer->Controls) {
            com::BSTR caption = nullptr;
            if (com::Failed(record->Control->GetCaption(&caption))) continue;
            const std::string text = com::TakeString(caption);
            for (const char* follower : kSelectionCaptions)
                if (platform::EqualsNoCase(text, follower)) record->Control->SetEnabled(enabled);
        }
    } catch (...) {
    }
}

void TTessary::BlockClick(TAddinOutlookButton& button, om::CommandBarButton*, VARIANT_BOOL&) {
    RuleCommand(button, true);
}

void TTessary::UnblockClick(TAddinOutlookButton& button, om::CommandBarButton*, VARIANT_BOOL&) {
    RuleCommand(button, false);
}

void TTessary::RuleCommand(TAddinOutlookButton& button, bool block) {
    RunMessageCommand(button, false, [&](uintptr_t owner, com::IDispatch* item, const TSelectedMessage& message) {
        QPointer<shared::TfrmRuleMsg> form;
        if (block)
            form = new TfrmBlockSettings(owner);
        else
            form = new TfrmUnblockSettings(owner);
        form->Decorate(message.Sender, message.Domain, message.Subject);
        const int result = shared::TModalDialogs::Exec(*form);
        // A dialog whose owner closed meanwhile is gone, and counts as cancelled.
        const auto blockType =
            static_cast<uint16_t>(form ? form->GetBlockType(message.Sender, message.Domain, message.Subject) : 0);
        delete form.data();
        // The rule goes to the engine beside the mail client's window, since a rule for the global list waits
        // for the list service, and the classifier learns the message behind it; a blocked message moves at
        // once.
        if (!block) {
            if (result != QDialog::Accepted) return;
            shared::RuleQueue().Post([message, blockType] {
                shared::EngineUnBlock(false, message.Sender, message.Domain, message.Subject, blockType);
            });
            LearnFromUser(message.Text, false);
            return;
        }
        if (result != QDialog::Accepted && result != shared::mrYes) return;
        const bool global = result == QDialog::Accepted;
        shared::RuleQueue().Post([message, global, blockType] {
            shared::EngineBlock(global, message.Sender, message.Domain, message.Subject, blockType);
        });
        LearnFromUser(message.Text, true);
        MoveToJunkFolder(com::QueryOrThrow<om::MailItem>(item).Get());
    });
}

void TTessary::SendErrorClick(TAddinOutlookButton& button, om::CommandBarButton*, VARIANT_BOOL&) {
    RunMessageCommand(button, true, [](uintptr_t, com::IDispatch*, const TSelectedMessage& message) {
        SendBounceReply(message.Sender, message.ReceivedBy, message.Created, message.Subject);
    });
}

void TTessary::EmptyFolderClick(TAddinOutlookButton& button, om::CommandBarButton*, VARIANT_BOOL&) {
    const uintptr_t owner = OwnerWindow(button.Explorer != nullptr ? button.Explorer->DefaultInterface() : nullptr);
    if (shared::TMessageBox::Question(WindowOfHandle(owner), shared::kConfirmCaption, kEmptyFolderQuestion) !=
        QMessageBox::Yes)
        return;
    // Without the folder there is nothing to empty.
    try {
        TComPtr<om::MAPIFolder> folder = OpenJunkFolder();
        TComPtr<om::Items> items;
        Check(folder->GetItems(items.Put()));
        int32_t count = 0;
        Check(items->GetCount(&count));
        for (int32_t i = count; i >= 1; --i) {
            Check(folder->GetItems(items.Put()));
            Check(items->Remove(i));
        }
    } catch (...) {
    }
}

void TTessary::WebClick(TAddinOutlookButton&, om::CommandBarButton*, VARIANT_BOOL&) { shared::OpenWebPage(kWebPage); }

}  // namespace outlook
