#include "outlook/Addin.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "engine/VarnokEngineApi.h"
#include "outlook/AddinModule.h"
#include "outlook/MessageFields.h"
#include "outlook/com/ComObject.h"
#include "platform/ShortString.h"
#include "platform/TableStore.h"
#include "platform/Text.h"
#include "shared/BackgroundQueue.h"
#include "shared/EngineBinding.h"
#include "shared/ReplyTemplate.h"

namespace outlook {

using com::Check;
using com::HRESULT;
using com::TComPtr;

namespace {

// The namespace of the mail client's folders.
constexpr const char* kNamespaceType = "MAPI";
// The title of the add-in's page in the mail client's options dialog.
constexpr const char* kOptionsPageTitle = "Varnok Settings";
// The reply template of the automatic reply.
constexpr int32_t kReplyTemplateId = 1;

// Whether `categories`, names separated by commas, name `category`: as the mail client compares them, without
// regard to case or to the blanks around a name.
bool InCategory(std::string_view categories, std::string_view category) {
    for (std::size_t start = 0; start <= categories.size();) {
        std::size_t comma = categories.find(',', start);
        if (comma == std::string_view::npos) comma = categories.size();
        std::string_view name = categories.substr(start, comma - start);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        if (platform::EqualsNoCase(name, category)) return true;
        start = comma + 1;
    }
    return false;
}

// Deletes the record of `list` whose sink is `sender`.
template <class TRecord, class TSender>
void DeleteRecord(std::vector<std::unique_ptr<TRecord>>& list, const TSender& sender) {
    auto found = std::find_if(list.begin(), list.end(), [&](const std::unique_ptr<TRecord>& record) {
        return static_cast<const TSender*>(record.get()) == &sender;
    });
    if (found == list.end()) return;
    // Taken out of the list before it goes, so that the list is whole while its sink disconnects.
    std::unique_ptr<TRecord> record = std::move(*found);
    list.erase(found);
}

// A sink on one of the application's window collections (Explorers, Inspectors) whose new-window event
// calls `attach`, after `attach` has been called for every window open now.
template <class TSink, class TWindow, class TCollection, class TSlot>
std::unique_ptr<TSink> FollowWindows(om::Application& application,
                                     HRESULT (om::Application::*collection)(TCollection**), TSlot TSink::*newWindow,
                                     const std::function<void(TWindow*)>& attach) {
    TComPtr<TCollection> windows;
    Check((application.*collection)(windows.Put()));
    auto sink = std::make_unique<TSink>();
    sink->ConnectTo(windows.Get());
    (*sink).*newWindow = [attach](TSink&, TWindow* window) { attach(window); };
    int32_t count = 0;
    Check(windows->GetCount(&count));
    for (int32_t i = 1; i <= count; ++i) {
        TComPtr<TWindow> window;
        Check(windows->Item(i, window.Put()));
        attach(window.Get());
    }
    return sink;
}

}  // namespace

com::TComPtr<com::IUnknown> TTessary::Create() {
    TComPtr<TTessary> tessary = com::MakeComObject<TTessary>();
    return TComPtr<com::IUnknown>(static_cast<om::IDTExtensibility2*>(tessary.Get()));
}

TTessary::~TTessary() {
    Inspectors.reset();
    InspectorList.clear();
    Explorers.reset();
    ExplorerList.clear();
    AppSink.reset();
}

void* TTessary::FindInterface(const com::GUID& iid) {
    if (void* found = com::Offer<com::IUnknown, com::IDispatch, om::IDTExtensibility2>(
            static_cast<om::IDTExtensibility2*>(this), iid))
        return found;
    return com::Offer<ITessary>(this, iid);
}

com::HRESULT TTessary::Invoke(com::DISPID dispId, com::DISPPARAMS* params, com::VARIANT*) {
    com::TInvokeArgs args(params);
    com::HRESULT result = com::DISP_E_MEMBERNOTFOUND;
    // A failure here is an argument that is missing or of the wrong type; the members guard themselves.
    com::HRESULT argumentsRead = com::Guarded([&] {
        switch (dispId) {
            case DispOnConnection:
                result = OnConnection(args.Dispatch(0), args.Int32(1), args.Dispatch(2), nullptr);
                break;
            case DispOnDisconnection:
                result = OnDisconnection(args.Int32(0), nullptr);
                break;
            case DispOnAddInsUpdate:
                result = OnAddInsUpdate(nullptr);
                break;
            case DispOnStartupComplete:
                result = OnStartupComplete(nullptr);
                break;
            case DispOnBeginShutdown:
                result = OnBeginShutdown(nullptr);
                break;
        }
    });
    return com::Failed(argumentsRead) ? argumentsRead : result;
}

com::HRESULT TTessary::OnConnection(com::IDispatch* application, int32_t, com::IDispatch*, om::SAFEARRAY**) {
    return com::Guarded([&] {
        OutlookFilterOn = false;
        shared::BindEngine();
        shared::LoadEngineSettings();
        const shared::TEngineBinding& engine = shared::EngineBinding;
        OutlookFilterOn = engine.EngineLoaded && BoolArg(engine.CheckActive(ckOutlook));
        AutoErrorReply = engine.EngineLoaded && engine.EngineSettings.AutoSendError != 0;
        Attach(application);
    });
}

void TTessary::Attach(com::IDispatch* application) {
    Application = com::QueryOrThrow<om::Application>(application);
    auto appSink = std::make_unique<TOutlookApplication>();
    appSink->ConnectTo(Application.Get());
    appSink->OnOptionsPagesAdd = [this](TOutlookApplication&, om::PropertyPages* pages) { AddOptionsPage(pages); };
    AppSink = std::move(appSink);

    TComPtr<om::MAPIFolder> inbox = DefaultInbox();

    // A mail folder "Varnok" beside the Inbox. It is usually there from an earlier start; whatever keeps it
    // from being made is no reason to stop.
    try {
        TComPtr<om::MAPIFolder> parent;
        TComPtr<om::Folders> folders;
        TComPtr<om::MAPIFolder> junkFolder;
        Check(inbox->GetParent(parent.Put()));
        Check(parent->GetFolders(folders.Put()));
        Check(folders->Add(kJunkFolderName, om::olFolderInbox, junkFolder.Put()));
    } catch (...) {
    }

    TComPtr<om::Items> items;
    Check(inbox->GetItems(items.Put()));
    auto inboxItems = std::make_unique<TOutlookItems>();
    inboxItems->ConnectTo(items.Get());
    inboxItems->OnItemAdd = [this](TOutlookItems&, com::IDispatch* item) { InboxItemAdd(item); };
    InboxItems = std::move(inboxItems);

    Inspectors = FollowWindows<TOutlookInspectors, om::Inspector>(
        *Application, &om::Application::GetInspectors, &TOutlookInspectors::OnNewInspector,
        [this](om::Inspector* inspector) { AttachInspector(inspector); });
    Explorers = FollowWindows<TOutlookExplorers, om::Explorer>(
        *Application, &om::Application::GetExplorers, &TOutlookExplorers::OnNewExplorer,
        [this](om::Explorer* explorer) { AttachExplorer(explorer); });
}

com::HRESULT TTessary::OnDisconnection(int32_t, om::SAFEARRAY**) {
    return com::Guarded([&] {
        // Without the engine the flag was never read from the settings: writing it would turn the user's
        // filtering off for good because the engine was missing at one start.
        const bool flagKnown = shared::EngineBinding.EngineLoaded;
        SaveEngineSettings();
        // Rules still on their way reach the engine before it goes.
        shared::RuleQueue().Drain();
        shared::UnbindEngine();
        if (flagKnown) WriteActiveFlag(ckOutlook, OutlookFilterOn);
        Inspectors.reset();
        Explorers.reset();
        AppSink.reset();
        InboxItems.reset();
        Application.Reset();
    });
}

com::HRESULT TTessary::OnAddInsUpdate(om::SAFEARRAY**) { return com::S_OK; }

com::HRESULT TTessary::OnStartupComplete(om::SAFEARRAY**) { return com::S_OK; }

com::HRESULT TTessary::OnBeginShutdown(om::SAFEARRAY**) { return com::S_OK; }

void TTessary::AttachExplorer(om::Explorer* explorer) {
    auto record = std::make_unique<TAddinExplorer>();
    record->ConnectTo(explorer);
    record->OnClose = [this](TOutlookExplorer& sender) { ExplorerClose(sender); };
    record->OnSelectionChange = [this](TOutlookExplorer& sender) { ExplorerSelectionChange(sender); };
    record->OnActivate = [this](TOutlookExplorer& sender) { ExplorerActivate(sender); };
    ExplorerList.push_back(std::move(record));
    AddToolbar(*ExplorerList.back());
}

void TTessary::AttachInspector(om::Inspector* inspector) {
    auto record = std::make_unique<TAddinInspector>();
    record->ConnectTo(inspector);
    record->OnClose = [this](TOutlookInspector& sender) { InspectorClose(sender); };
    InspectorList.push_back(std::move(record));
}

void TTessary::ExplorerClose(TOutlookExplorer& sender) { DeleteRecord(ExplorerList, sender); }

void TTessary::InspectorClose(TOutlookInspector& sender) { DeleteRecord(InspectorList, sender); }

TComPtr<om::MAPIFolder> TTessary::DefaultInbox() {
    if (!Application) throw com::TComError(com::E_UNEXPECTED);
    TComPtr<om::NameSpace> nameSpace;
    TComPtr<om::MAPIFolder> inbox;
    Check(Application->GetNamespace(kNamespaceType, nameSpace.Put()));
    Check(nameSpace->GetDefaultFolder(om::olFolderInbox, inbox.Put()));
    return inbox;
}

TComPtr<om::MAPIFolder> TTessary::OpenJunkFolder() {
    TComPtr<om::MAPIFolder> parent;
    TComPtr<om::Folders> folders;
    TComPtr<om::MAPIFolder> junkFolder;
    Check(DefaultInbox()->GetParent(parent.Put()));
    Check(parent->GetFolders(folders.Put()));
    Check(folders->Item(kJunkFolderName, junkFolder.Put()));
    return junkFolder;
}

void TTessary::MoveToJunkFolder(om::MailItem* item) {
    TComPtr<om::MAPIFolder> junkFolder = OpenJunkFolder();
    TComPtr<com::IUnknown> mapiObject;
    if (com::Succeeded(item->GetMAPIOBJECT(mapiObject.Put())))
        if (TComPtr<mapi::IMessage> message = com::QueryAs<mapi::IMessage>(mapiObject.Get()))
            WriteNumber(message.Get(), mapi::PR_VARNOK_MOVED, 1);
    // The item in its new place is not needed.
    TComPtr<com::IDispatch> moved;
    Check(item->Move(junkFolder.Get(), moved.Put()));
}

void TTessary::MarkUnsure(om::MailItem* item) {
    com::BSTR stored = nullptr;
    Check(item->GetCategories(&stored));
    const std::string categories = com::TakeString(stored);
    // The item keeps the categories it is in.
    if (InCategory(categories, kUnsureCategory)) return;
    Check(
        item->SetCategories((categories.empty() ? std::string() : categories + ", ").append(kUnsureCategory).c_str()));
    Check(item->Save());
}

void TTessary::AddOptionsPage(om::PropertyPages* pages) {
    if (pages == nullptr) return;
    const com::VARIANT page = com::BorrowedVariant(kFrmTessaryOptionsProgId);
    pages->Add(&page, kOptionsPageTitle);
}

void TTessary::InboxItemAdd(com::IDispatch* item) {
    if (!OutlookFilterOn) return;
    // Meeting requests, reports and other items that are not mail are left alone.
    TComPtr<om::MailItem> mailItem = com::QueryAs<om::MailItem>(item);
    if (!mailItem) return;

    TMapiSession session(Module().Mapi);
    TComPtr<com::IUnknown> mapiObject;
    Check(mailItem->GetMAPIOBJECT(mapiObject.Put()));
    TComPtr<mapi::IMessage> message = com::QueryOrThrow<mapi::IMessage>(mapiObject.Get());
    const bool movedBack = session.ReadNumber(message.Get(), mapi::PR_VARNOK_MOVED).value_or(0) != 0;
    const std::string subject = session.ReadText(message.Get(), mapi::PR_SUBJECT).value_or("");
    const std::string sender = session.ReadText(message.Get(), mapi::PR_SENDER_EMAIL_ADDRESS).value_or("");
    // Junk that the add-in moved out and the user moved back: the user has judged it good, as Unblock does.
    if (movedBack) {
        LearnFromUser(WholeMessageText(session, message.Get(), sender, subject), false);
        return;
    }
    std::string ownAddress = session.ReadText(message.Get(), mapi::PR_DISPLAY_TO).value_or("");

    // The engine judges the whole message: the whitelist, the rules and the global list first, then the
    // classifier on its header and body where none of them decided, then the unblock rules.
    const std::string text = WholeMessageText(session, message.Get(), sender, subject);
    const shared::TMessageVerdict verdict = shared::EngineCheckMessage(sender, SenderDomain(sender), subject, text);
    if (!verdict.Junk) {
        if (verdict.Reason == vrUnsure) MarkUnsure(mailItem.Get());
        return;
    }
    // Moved before any reply is tried: a reply that fails never leaves junk in the Inbox.
    MoveToJunkFolder(mailItem.Get());
    if (!AutoErrorReply) return;

    if (std::optional<std::string> receivedBy = session.ReadText(message.Get(), mapi::PR_RECEIVED_BY_EMAIL_ADDRESS))
        ownAddress = *receivedBy;
    SendBounceReply(sender, ownAddress, session.ReadTime(message.Get(), mapi::PR_CREATION_TIME), subject);
}

void ComposeReplyOutlook(std::string& From, std::string& To, const std::string& DateText, std::string& Body,
                         std::string& Subject) {
    std::optional<shared::TReplyTemplate> replyTemplate;
    {
        platform::TDatabase data(platform::FromShortString(shared::EngineBinding.EngineSettings.DataDirectory));
        replyTemplate = shared::LookupReplyTemplate(data, kReplyTemplateId);
    }
    shared::ComposeFromTemplate(replyTemplate, From, To, DateText, Body, Subject);
}

void LearnFromUser(std::string text, bool junk) {
    shared::RuleQueue().Post([text = std::move(text), junk] { shared::EngineLearnMessage(text, junk); });
}

void SendBounceReply(const std::string& sender, std::string ownAddress, const std::optional<mapi::FILETIME>& created,
                     std::string subject) {
    const std::string dateText = created ? ReplyDateText(*created) : std::string();
    std::string from = sender;
    std::string body;
    ComposeReplyOutlook(from, ownAddress, dateText, body, subject);
    // The exchangers are looked up and tried beside the mail client's window; the queue runs one reply at a
    // time, so the module's one sender is never used by two at once.
    shared::TdmNonVisual& nonVisual = Module().NonVisual;
    shared::ReplyQueue().Post(
        [&nonVisual, from, body, subject, ownAddress] { nonVisual.SendReply(from, from, body, subject, ownAddress); });
}

}  // namespace outlook
