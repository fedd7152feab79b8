#pragma once
// The add-in object TTessary. The mail client makes it through the class factory and connects it through
// IDTExtensibility2. Connected, it has the engine bound, a sink on the application, on the Inbox's items,
// on the explorers and on the inspectors, and one record per open explorer and inspector window; it checks
// every item that arrives in the Inbox with the engine, moves junk into the "Varnok" folder beside the
// Inbox and, when the user asked for it, answers the junk with the bounce reply. Junk it moved carries its
// mark, so that a message the user moves back into the Inbox is neither judged nor answered again.
//
// Thread-safety: apartment-threaded; the mail client calls it, and delivers every event, on one thread. What
// waits on the network (a rule for the global list service, a bounce reply) goes to the background queues
// (shared/BackgroundQueue.h) and touches none of the mail client's objects there.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "outlook/OutlookEvents.h"
#include "outlook/TessaryOutlookApi.h"
#include "outlook/model/Extensibility.h"
#include "outlook/model/Mapi.h"
#include "outlook/model/OutlookModel.h"

namespace outlook {

// The folder beside the Inbox that takes the junk.
inline constexpr const char* kJunkFolderName = "Varnok";
// The category of a message that the engine let through to the Inbox while its classifier was unsure of it: the
// user sees where a Block teaches the classifier most.
inline constexpr const char* kUnsureCategory = "Varnok: unsure";

class TAddinExplorer;

// A command-bar control that the add-in put on an explorer: the control, the command's key (kept, read by
// nothing) and the explorer's record that holds it. A button's Click reaches its command through the sink;
// the popup menu fires nothing, and its record connects no sink.
class TAddinOutlookButton final : public TOutlookCommandBarButton {
public:
    // Connects to `control` when it is a button.
    explicit TAddinOutlookButton(om::CommandBarControl* control);
    com::TComPtr<om::CommandBarControl> Control;
    std::string Key;
    TAddinExplorer* Explorer = nullptr;
};

// An explorer window that the add-in follows, with the controls the add-in put on it.
class TAddinExplorer final : public TOutlookExplorer {
public:
    std::vector<std::unique_ptr<TAddinOutlookButton>> Controls;
};

// An inspector window that the add-in follows; it keeps nothing but its sink.
class TAddinInspector final : public TOutlookInspector {};

class TTessary : public om::IDTExtensibility2, public ITessary {
public:
    // A new add-in object, not connected, both lists empty and every sink null.
    static com::TComPtr<com::IUnknown> Create();

    // One count for both interfaces, kept by TComObject.
    com::HRESULT QueryInterface(const com::GUID& iid, void** object) override = 0;
    uint32_t AddRef() override = 0;
    uint32_t Release() override = 0;

    // The members of IDTExtensibility2 by their DISPIDs; DISP_E_MEMBERNOTFOUND for any other.
    com::HRESULT Invoke(com::DISPID dispId, com::DISPPARAMS* params, com::VARIANT* result) override;

    // Binds the engine, sets the two module flags from it (both false without it), then attaches to the
    // mail client and makes the "Varnok" folder. A failure while attaching is answered as the result and
    // leaves the steps before it done.
    com::HRESULT OnConnection(com::IDispatch* application, int32_t connectMode, com::IDispatch* addInInst,
                              om::SAFEARRAY** custom) override;
    // Saves the engine's settings record, releases the engine, writes Outlook / Active and lets go of the
    // sinks and the application. The window records stay until the object goes.
    com::HRESULT OnDisconnection(int32_t removeMode, om::SAFEARRAY** custom) override;
    // These three change nothing.
    com::HRESULT OnAddInsUpdate(om::SAFEARRAY** custom) override;
    com::HRESULT OnStartupComplete(om::SAFEARRAY** custom) override;
    com::HRESULT OnBeginShutdown(om::SAFEARRAY** custom) override;

    // A record with a sink for `explorer` (`inspector`), appended to its list; an explorer then gets the
    // add-in's controls.
    void AttachExplorer(om::Explorer* explorer);
    void AttachInspector(om::Inspector* inspector);
    // Deletes the record whose sink is `sender`, which disconnects the sink; a record not in the list is
    // ignored.
    void ExplorerClose(TOutlookExplorer& sender);
    void InspectorClose(TOutlookInspector& sender);

    // Puts the add-in's controls on the explorer's Standard bar: the "Varnok" menu with its five commands, then
    // the "Block" and "Unblock" buttons. A failure ends it silently, keeping the controls added so far.
    void AddToolbar(TAddinExplorer& explorer);
    // The control `caption` of `parent` (a bar's or a menu's controls): the one there already, or a new
    // temporary one of `controlType`; it gets the caption, the group flag, a fresh tag "caption_number", the
    // picture `imageIndex` of ilVarnokOutlook when that is 0 or more, and a record in the explorer's list.
    TAddinOutlookButton& AddControl(TAddinExplorer& explorer, om::CommandBarControls* parent, const char* caption,
                                    int imageIndex, const char* key, int32_t controlType, bool beginGroup);
    // The explorer's event handlers: an explorer without controls gets them when it is activated; the
    // "Block" and "Unblock" buttons are enabled exactly when something is selected.
    void ExplorerActivate(TOutlookExplorer& sender);
    void ExplorerSelectionChange(TOutlookExplorer& sender);

    // The commands. The three message commands act on the explorer's first selected message, and show what
    // fails in a box captioned "Error" over the explorer's window.
    void BlockClick(TAddinOutlookButton& button, om::CommandBarButton* control, VARIANT_BOOL& cancelDefault);
    void UnblockClick(TAddinOutlookButton& button, om::CommandBarButton* control, VARIANT_BOOL& cancelDefault);
    void SendErrorClick(TAddinOutlookButton& button, om::CommandBarButton* control, VARIANT_BOOL& cancelDefault);
    void EmptyFolderClick(TAddinOutlookButton& button, om::CommandBarButton* control, VARIANT_BOOL& cancelDefault);
    void WebClick(TAddinOutlookButton& button, om::CommandBarButton* control, VARIANT_BOOL& cancelDefault);

    // The OptionsPagesAdd handler: adds the page "Varnok Settings", the control TessaryOutlook.frmTessaryOptions,
    // to the mail client's options dialog. A page the mail client refuses is left out.
    void AddOptionsPage(om::PropertyPages* pages);

    // The ItemAdd handler of the Inbox: when filtering is on, the engine judges a mail item whole (the whitelist,
    // the rules and the global list by its sender and subject, the classifier by its header and body); junk goes
    // to the "Varnok" folder first, and then, when the automatic reply is on, the bounce reply goes to its
    // sender. Good mail that the classifier was unsure of stays in the Inbox in the kUnsureCategory category.
    // Other items are left alone. An item that carries the add-in's mark is junk that the user moved back from the
    // "Varnok" folder: it is not judged again, and the classifier learns it as good.
    void InboxItemAdd(com::IDispatch* item);
    // The "Varnok" folder beside the Inbox; throws TComError when it is missing.
    com::TComPtr<om::MAPIFolder> OpenJunkFolder();
    // Marks `item` as moved by the add-in (PR_VARNOK_MOVED; a message that cannot be marked is moved all the
    // same) and moves it into the "Varnok" folder; throws TComError when the move fails.
    void MoveToJunkFolder(om::MailItem* item);
    // Puts `item` in the kUnsureCategory category besides those it is in, and saves it; throws TComError when the
    // item cannot be changed.
    static void MarkUnsure(om::MailItem* item);

protected:
    TTessary() = default;
    ~TTessary();
    void* FindInterface(const com::GUID& iid);

private:
    // Steps of OnConnection after the engine: the sinks, the folder and the window records.
    void Attach(com::IDispatch* application);
    // Blocks (`block`) or unblocks the sender, domain or subject of the explorer's first selected message.
    void RuleCommand(TAddinOutlookButton& button, bool block);
    // The default Inbox of the "MAPI" namespace.
    com::TComPtr<om::MAPIFolder> DefaultInbox();

    com::TComPtr<om::Application> Application;
    std::unique_ptr<TOutlookInspectors> Inspectors;
    std::vector<std::unique_ptr<TAddinInspector>> InspectorList;
    std::unique_ptr<TOutlookExplorers> Explorers;
    std::vector<std::unique_ptr<TAddinExplorer>> ExplorerList;
    std::unique_ptr<TOutlookApplication> AppSink;
    std::unique_ptr<TOutlookItems> InboxItems;
};

// Fills a bounce reply as the bounce reply's composition does, with the template of the data directory
// (the engine settings' DataDirectory), whose database is opened just for the lookup:
//   From in: the junk sender; out: the reply's sender.  To in: the user's own address; out: the junk sender.
// Throws when the database cannot be read.
void ComposeReplyOutlook(std::string& From, std::string& To, const std::string& DateText, std::string& Body,
                         std::string& Subject);
// Hands the whole text of a message that the user blocked (`junk`) or unblocked to the rule queue, behind the
// rules, where the classifier learns it; a lesson that fails (no classifier, a store that fails) is dropped.
void LearnFromUser(std::string text, bool junk);
// Composes the bounce reply to a junk message from `sender` to the user's own address `ownAddress`, created
// at `created`, about `subject`, and hands it to the reply queue, which sends it beside the mail client's
// window; a reply that cannot be delivered is dropped silently. Throws when the template cannot be read.
void SendBounceReply(const std::string& sender, std::string ownAddress, const std::optional<mapi::FILETIME>& created,
                     std::string subject);

}  // namespace outlook
