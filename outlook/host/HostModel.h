#pragma once
// The host's objects: the mail client's object model (outlook/model/) implemented in memory. A store with
// folders and items, explorers with command bars and a selection, inspectors, the options dialog's pages,
// and the events of each object fired through its connection point. Add-ins reach these objects through
// the model's interfaces only; the host and its tests also use the C++ members below, which change the
// state as the mail client's user would and fire the events the mail client fires.
//
// Ownership: objects are reference-counted (TRef); a folder owns its subfolders and items, the application
// its windows. Back pointers (an item's folder, a folder's parent) are plain and are cleared when the folder
// goes, so that an object an add-in still holds never reaches a freed one.
//
// Thread-safety: none; the mail client's one thread.

#include <QImage>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "outlook/com/Automation.h"
#include "outlook/com/ComObject.h"
#include "outlook/com/ConnectionPoint.h"
#include "outlook/model/Mapi.h"
#include "outlook/model/OutlookModel.h"

namespace outlook::host {

using com::BSTR;
using com::DISPID;
using com::GUID;
using com::HRESULT;
using com::IDispatch;
using com::VARIANT;
using com::VARIANT_BOOL;

template <class T>
using TRef = com::TComPtr<T>;

// The message classes of the items the host makes.
inline constexpr const char* kMessageClassNote = "IPM.Note";
inline constexpr const char* kMessageClassMeetingRequest = "IPM.Schedule.Meeting.Request";
inline constexpr const char* kStoreName = "Personal Folders";
inline constexpr const char* kInboxName = "Inbox";
inline constexpr const char* kStandardBarName = "Standard";
inline constexpr const char* kMenuBarName = "Menu Bar";

// The fields of one item; each one present is a MAPI property of its message.
struct TMessage {
    std::string MessageClass = kMessageClassNote;
    std::optional<std::string> Subject;          // PR_SUBJECT
    std::optional<std::string> SenderAddress;    // PR_SENDER_EMAIL_ADDRESS
    std::optional<std::string> DisplayTo;        // PR_DISPLAY_TO
    std::optional<std::string> ReceivedBy;       // PR_RECEIVED_BY_EMAIL_ADDRESS
    std::optional<mapi::FILETIME> CreationTime;  // PR_CREATION_TIME
    std::map<uint32_t, int32_t> Numbers;         // the PT_LONG properties set on the message, by tag
    std::optional<std::string> Headers;          // PR_TRANSPORT_MESSAGE_HEADERS
    std::optional<std::string> Body;             // PR_BODY
    std::string Categories;                      // MailItem's Categories, as last saved
};

// Host objects are called through their interfaces, never by DISPID.
template <class TInterface>
class TDispatchObject : public TInterface {
public:
    HRESULT Invoke(DISPID, com::DISPPARAMS*, VARIANT*) override { return com::DISP_E_MEMBERNOTFOUND; }

protected:
    ~TDispatchObject() = default;
};

// An object that fires the events of one event interface to the sinks advised to it.
class TEventSource : public com::IConnectionPointContainer {
public:
    HRESULT FindConnectionPoint(const GUID& iid, com::IConnectionPoint** point) override;

    // Calls Invoke on every sink advised now with `args` in declared order; a sink that unadvises during
    // the call, or makes others do so, does not disturb it. The first failure a sink answers, else S_OK.
    HRESULT Fire(DISPID dispId, std::vector<VARIANT> args = {});
    // The sinks advised now.
    int Connections() const;

protected:
    explicit TEventSource(const GUID& eventInterface);
    ~TEventSource();

private:
    TRef<com::TConnectionPoint> FPoint;
};

class THostFolder;

// The Extended MAPI object of an item.
class THostMessage : public mapi::IMessage {
public:
    explicit THostMessage(TMessage fields) : Fields(std::move(fields)) {}
    HRESULT GetProps(const mapi::SPropTagArray* tags, uint32_t flags, uint32_t* count,
                     mapi::SPropValue** values) override;
    // Takes PT_LONG values (E_INVALIDARG for any other type, and then nothing is set); they hold at once.
    HRESULT SetProps(uint32_t count, const mapi::SPropValue* values) override;
    HRESULT SaveChanges(uint32_t flags) override;

    TMessage Fields;

protected:
    ~THostMessage() = default;
    void* FindInterface(const GUID& iid);
};

// An item of a folder: a mail item, or another kind (a meeting request) that does not give MailItem.
class THostItem : public TDispatchObject<om::MailItem> {
public:
    explicit THostItem(TMessage fields);
    HRESULT GetMAPIOBJECT(com::IUnknown** result) override;
    HRESULT Move(om::MAPIFolder* folder, IDispatch** moved) override;
    // The categories as changed since the last Save; Save stores them in Fields().
    HRESULT GetCategories(com::BSTR* result) override;
    HRESULT SetCategories(const char* categories) override;
    HRESULT Save() override;

    bool IsMailItem() const;
    const TMessage& Fields() const { return FMessage->Fields; }
    // The folder that holds the item; null once it is in none. Set by the folder's item list only.
    THostFolder* Folder() const { return FFolder; }
    void PlaceIn(THostFolder* folder) { FFolder = folder; }

protected:
    ~THostItem() = default;
    void* FindInterface(const GUID& iid);

private:
    TRef<THostMessage> FMessage;
    THostFolder* FFolder = nullptr;
    std::optional<std::string> FEditedCategories;
};

class THostItems : public TDispatchObject<om::Items>, public TEventSource {
public:
    // One count for all of its interfaces, kept by TComObject.
    HRESULT QueryInterface(const GUID& iid, void** object) override = 0;
    uint32_t AddRef() override = 0;
    uint32_t Release() override = 0;

    explicit THostItems(THostFolder& folder);
    HRESULT GetCount(int32_t* result) override;
    HRESULT Item(int32_t index, IDispatch** result) override;
    HRESULT Remove(int32_t index) override;

    // Puts `item` at the end and fires ItemAdd.
    void Add(const TRef<THostItem>& item);
    // Takes `item` out and fires ItemRemove; false when it is not here.
    bool Take(THostItem& item);
    const std::vector<TRef<THostItem>>& List() const { return FItems; }
    // The folder is going: its items belong to none from now on.
    void Orphan();

protected:
    ~THostItems() = default;
    void* FindInterface(const GUID& iid);

private:
    THostFolder* FFolder;
    std::vector<TRef<THostItem>> FItems;
};

class THostFolders;

class THostFolder : public TDispatchObject<om::MAPIFolder> {
public:
    THostFolder(std::string name, THostFolder* parent);
    HRESULT GetParent(om::MAPIFolder** result) override;
    HRESULT GetFolders(om::Folders** result) override;
    HRESULT GetItems(om::Items** result) override;

    const std::string& Name() const { return FName; }
    THostFolder* Parent() const { return FParent; }
    bool Deleted() const { return FDeleted; }
    THostFolders& Subfolders() { return *FFolders; }
    THostItems& Contents() { return *FItems; }
    // The folder is deleted: it and everything below it leave the store.
    void Orphan();

protected:
    ~THostFolder() = default;
    void* FindInterface(const GUID& iid);

private:
    std::string FName;
    THostFolder* FParent;
    bool FDeleted = false;
    TRef<THostFolders> FFolders;
    TRef<THostItems> FItems;
};

class THostFolders : public TDispatchObject<om::Folders> {
public:
    explicit THostFolders(THostFolder& owner) : FOwner(owner) {}
    HRESULT Add(const char* name, int32_t folderType, om::MAPIFolder** result) override;
    HRESULT Item(const char* name, om::MAPIFolder** result) override;

    // The subfolder `name` (letter case ignored), or null.
    THostFolder* Find(std::string_view name) const;
    // A new subfolder; null when the name is taken.
    THostFolder* Create(std::string_view name);
    // Deletes the subfolder `name` with everything in it; false when there is none.
    bool Delete(std::string_view name);
    const std::vector<TRef<THostFolder>>& List() const { return FFolders; }
    void Orphan();

protected:
    ~THostFolders() = default;
    void* FindInterface(const GUID& iid);

private:
    THostFolder& FOwner;
    std::vector<TRef<THostFolder>> FFolders;
};

class THostNameSpace : public TDispatchObject<om::NameSpace> {
public:
    explicit THostNameSpace(THostFolder& inbox) : FInbox(&inbox) {}
    HRESULT GetDefaultFolder(int32_t folderType, om::MAPIFolder** result) override;

protected:
    ~THostNameSpace() = default;
    void* FindInterface(const GUID& iid);

private:
    TRef<THostFolder> FInbox;
};

class THostControls;

// What the host keeps of every command-bar control, button or popup.
class THostControl {
public:
    int32_t Type = om::msoControlButton;
    bool Temporary = false;
    std::string Caption;
    std::string Tag;
    bool BeginGroup = false;
    bool Enabled = true;
    int32_t Style = 0;
    QImage Face;

    // The menu of a popup; null for a button.
    virtual THostControls* Menu() { return nullptr; }
    // A person clicks the control: a button fires Click and answers the cancel-default flag that the sinks
    // leave; a popup opens its menu and answers false.
    virtual bool Click() { return false; }

protected:
    ~THostControl() = default;
};

// The control part that buttons and popups share.
template <class TInterface>
class TControlBase : public TDispatchObject<TInterface>, public THostControl {
public:
    HRESULT GetCaption(BSTR* result) override;
    HRESULT SetCaption(const char* caption) override;
    HRESULT SetBeginGroup(VARIANT_BOOL beginGroup) override;
    HRESULT SetTag(const char* tag) override;
    HRESULT SetEnabled(VARIANT_BOOL enabled) override;

protected:
    ~TControlBase() = default;
};

class THostButton : public TControlBase<om::CommandBarButton>, public TEventSource {
public:
    // One count for all of its interfaces, kept by TComObject.
    HRESULT QueryInterface(const GUID& iid, void** object) override = 0;
    uint32_t AddRef() override = 0;
    uint32_t Release() override = 0;

    THostButton();
    HRESULT SetStyle(int32_t style) override;
    // Needs a Qt GUI application (for the clipboard) and a picture on the clipboard; fails otherwise.
    HRESULT PasteFace() override;
    bool Click() override;

protected:
    ~THostButton() = default;
    void* FindInterface(const GUID& iid);
};

class THostPopup : public TControlBase<om::CommandBarPopup> {
public:
    THostPopup();
    HRESULT GetControls(om::CommandBarControls** result) override;
    THostControls* Menu() override { return FControls.Get(); }

protected:
    ~THostPopup() = default;
    void* FindInterface(const GUID& iid);

private:
    TRef<THostControls> FControls;
};

class THostControls : public TDispatchObject<om::CommandBarControls> {
public:
    HRESULT Item(const char* caption, om::CommandBarControl** result) override;
    HRESULT Add(int32_t type, VARIANT_BOOL temporary, om::CommandBarControl** result) override;

    int Count() const { return static_cast<int>(FControls.size()); }
    THostControl& At(int index) const;
    // The first control captioned `caption` (letter case ignored), or null.
    THostControl* Find(std::string_view caption) const;

protected:
    ~THostControls() = default;
    void* FindInterface(const GUID& iid);

private:
    std::vector<TRef<om::CommandBarControl>> FControls;
};

class THostCommandBar : public TDispatchObject<om::CommandBar> {
public:
    explicit THostCommandBar(std::string name);
    HRESULT GetControls(om::CommandBarControls** result) override;
    const std::string& Name() const { return FName; }
    THostControls& Controls() { return *FControls; }

protected:
    ~THostCommandBar() = default;
    void* FindInterface(const GUID& iid);

private:
    std::string FName;
    TRef<THostControls> FControls;
};

class THostCommandBars : public TDispatchObject<om::CommandBars> {
public:
    // The bars of a new explorer: the menu bar and the Standard bar, empty.
    THostCommandBars();
    HRESULT Item(const char* name, om::CommandBar** result) override;
    // The bar `name` (letter case ignored), or null.
    THostCommandBar* Find(std::string_view name) const;

protected:
    ~THostCommandBars() = default;
    void* FindInterface(const GUID& iid);

private:
    std::vector<TRef<THostCommandBar>> FBars;
};

class THostSelection : public TDispatchObject<om::Selection> {
public:
    explicit THostSelection(std::vector<TRef<THostItem>> items) : FItems(std::move(items)) {}
    HRESULT GetCount(int32_t* result) override;
    HRESULT Item(int32_t index, IDispatch** result) override;

protected:
    ~THostSelection() = default;
    void* FindInterface(const GUID& iid);

private:
    std::vector<TRef<THostItem>> FItems;
};

class THostExplorer : public TDispatchObject<om::Explorer>, public om::IOleWindow, public TEventSource {
public:
    // One count for all of its interfaces, kept by TComObject.
    HRESULT QueryInterface(const GUID& iid, void** object) override = 0;
    uint32_t AddRef() override = 0;
    uint32_t Release() override = 0;

    static constexpr DISPID kCloseEvent = om::ExplorerEvents::Close;
    explicit THostExplorer(THostFolder& folder);
    HRESULT GetCommandBars(om::CommandBars** result) override;
    HRESULT GetSelection(om::Selection** result) override;
    HRESULT GetWindow(uintptr_t* window) override;

    THostCommandBars& Bars() { return *FBars; }
    THostFolder* CurrentFolder() const { return FFolder.Get(); }
    // The native window that shows the explorer (0: none, and GetWindow fails).
    uintptr_t WindowHandle = 0;

    // A person selects `items` in the list: fires SelectionChange.
    void Select(std::vector<TRef<THostItem>> items);
    const std::vector<TRef<THostItem>>& Selected() const { return FSelected; }
    // A person opens `folder`: BeforeFolderSwitch, and when no sink cancels, the switch and FolderSwitch.
    // True when it switched.
    bool SwitchFolder(THostFolder& folder);
    void Activate();
    void Deactivate();

protected:
    ~THostExplorer() = default;
    void* FindInterface(const GUID& iid);

private:
    TRef<THostCommandBars> FBars;
    TRef<THostFolder> FFolder;
    std::vector<TRef<THostItem>> FSelected;
};

class THostInspector : public TDispatchObject<om::Inspector>, public TEventSource {
public:
    // One count for all of its interfaces, kept by TComObject.
    HRESULT QueryInterface(const GUID& iid, void** object) override = 0;
    uint32_t AddRef() override = 0;
    uint32_t Release() override = 0;

    static constexpr DISPID kCloseEvent = om::InspectorEvents::Close;
    explicit THostInspector(THostItem& item);

protected:
    ~THostInspector() = default;
    void* FindInterface(const GUID& iid);

private:
    TRef<THostItem> FItem;
};

// The open windows of one kind (explorers, inspectors). Open fires the new-window event `NewWindow` of the
// collection; Close fires the window's Close and takes it out of the list.
template <class TCollection, class TWindowInterface, class TWindow, DISPID NewWindow>
class THostWindows : public TDispatchObject<TCollection>, public TEventSource {
public:
    // One count for all of its interfaces, kept by TComObject.
    HRESULT QueryInterface(const GUID& iid, void** object) override = 0;
    uint32_t AddRef() override = 0;
    uint32_t Release() override = 0;

    explicit THostWindows(const GUID& eventInterface) : TEventSource(eventInterface) {}
    HRESULT GetCount(int32_t* result) override;
    HRESULT Item(int32_t index, TWindowInterface** result) override;

    // A new window showing `subject` (the explorer's folder, the inspector's item).
    template <class TSubject>
    TWindow& Open(TSubject& subject) {
        FWindows.push_back(com::MakeComObject<TWindow>(subject));
        TRef<TWindow> window = FWindows.back();
        Fire(NewWindow, {com::BorrowedVariant(static_cast<IDispatch*>(static_cast<TWindowInterface*>(window.Get())))});
        return *window;
    }
    void Close(TWindow& window);
    const std::vector<TRef<TWindow>>& List() const { return FWindows; }

protected:
    ~THostWindows() = default;
    void* FindInterface(const GUID& iid);

private:
    std::vector<TRef<TWindow>> FWindows;
};

using THostExplorers = THostWindows<om::Explorers, om::Explorer, THostExplorer, om::ExplorersEvents::NewExplorer>;
using THostInspectors = THostWindows<om::Inspectors, om::Inspector, THostInspector, om::InspectorsEvents::NewInspector>;

// The pages that add-ins put into one showing of the options dialog.
class THostPropertyPages : public TDispatchObject<om::PropertyPages> {
public:
    struct TPage {
        std::string ProgId;       // a page given by its ProgID
        TRef<IDispatch> Control;  // a page given as a control
        std::string Title;
    };
    HRESULT Add(const VARIANT* page, const char* title) override;
    const std::vector<TPage>& Pages() const { return FPages; }

protected:
    ~THostPropertyPages() = default;
    void* FindInterface(const GUID& iid);

private:
    std::vector<TPage> FPages;
};

// The mail client: one store (its top folder "Personal Folders" holding the Inbox) and its windows.
class THostApplication : public TDispatchObject<om::Application>, public TEventSource {
public:
    // One count for all of its interfaces, kept by TComObject.
    HRESULT QueryInterface(const GUID& iid, void** object) override = 0;
    uint32_t AddRef() override = 0;
    uint32_t Release() override = 0;

    THostApplication();
    HRESULT GetNamespace(const char* type, om::NameSpace** result) override;
    HRESULT GetExplorers(om::Explorers** result) override;
    HRESULT GetInspectors(om::Inspectors** result) override;

    THostFolder& Store() { return *FStore; }
    THostFolder& Inbox() { return *FInbox; }
    THostExplorers& ExplorerList() { return *FExplorers; }
    THostInspectors& InspectorList() { return *FInspectors; }

    // New mail arrives in `folder`: the item is added (ItemAdd), and for the Inbox NewMail follows.
    TRef<THostItem> Deliver(THostFolder& folder, TMessage message);
    // The options dialog opens: OptionsPagesAdd with a fresh page collection, whose pages are returned.
    std::vector<THostPropertyPages::TPage> OpenOptionsDialog();

protected:
    ~THostApplication() = default;
    void* FindInterface(const GUID& iid);

private:
    TRef<THostFolder> FStore;
    TRef<THostFolder> FInbox;
    TRef<THostNameSpace> FNameSpace;
    TRef<THostExplorers> FExplorers;
    TRef<THostInspectors> FInspectors;
};

// A FILETIME for a point in time (UTC seconds since 1970).
mapi::FILETIME FileTimeFromUnix(int64_t seconds);

}  // namespace outlook::host
