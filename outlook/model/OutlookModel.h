#pragma once
// The mail client's object model as its add-ins see it: the objects, methods, properties and events that
// the add-in calls on, and no more. The mail client (here the host in outlook/host/) implements these
// interfaces; the add-in holds pointers to them and receives their events through connection points.
//
// Conventions: every method answers an HRESULT; an object handed out through an out parameter carries a
// reference that the caller releases; texts going in are zero-ended 8-bit strings that the callee copies;
// texts coming out are BSTRs that the caller frees. Collections count from 1. Thread-safety: all calls on the
// mail client's one thread.

#include <cstdint>

#include "outlook/com/Automation.h"

namespace om {

using com::BSTR;
using com::DISPID;
using com::GUID;
using com::HRESULT;
using com::IDispatch;
using com::IUnknown;
using com::MakeGuid;
using com::VARIANT_BOOL;

// The kind of folder that GetDefaultFolder finds and Folders.Add makes: the Inbox, a folder of mail items.
inline constexpr int32_t olFolderInbox = 6;
// The kinds of command-bar control that Controls.Add makes.
inline constexpr int32_t msoControlButton = 1;
inline constexpr int32_t msoControlPopup = 10;
// The button style that shows the face and the caption.
inline constexpr int32_t msoButtonIconAndCaption = 3;

struct NameSpace;
struct MAPIFolder;
struct Folders;
struct Items;
struct Explorers;
struct Explorer;
struct Inspectors;
struct Inspector;
struct Selection;
struct CommandBars;
struct CommandBar;
struct CommandBarControls;
struct CommandBarControl;

// The mail client itself. Events: ApplicationEvents.
struct Application : IDispatch {
    static constexpr GUID IID = MakeGuid("{00063001-0000-0000-C000-000000000046}");
    // The namespace of `type`; only "MAPI" exists.
    virtual HRESULT GetNamespace(const char* type, NameSpace** result) = 0;
    virtual HRESULT GetExplorers(Explorers** result) = 0;
    virtual HRESULT GetInspectors(Inspectors** result) = 0;

protected:
    ~Application() = default;
};

struct NameSpace : IDispatch {
    static constexpr GUID IID = MakeGuid("{00063002-0000-0000-C000-000000000046}");
    // The default folder of the kind `folderType` (olFolderInbox).
    virtual HRESULT GetDefaultFolder(int32_t folderType, MAPIFolder** result) = 0;

protected:
    ~NameSpace() = default;
};

struct MAPIFolder : IDispatch {
    static constexpr GUID IID = MakeGuid("{00063006-0000-0000-C000-000000000046}");
    // The folder that holds this one; a failure for the top of a store.
    virtual HRESULT GetParent(MAPIFolder** result) = 0;
    virtual HRESULT GetFolders(Folders** result) = 0;
    virtual HRESULT GetItems(Items** result) = 0;

protected:
    ~MAPIFolder() = default;
};

// The folders inside one folder.
struct Folders : IDispatch {
    static constexpr GUID IID = MakeGuid("{00063040-0000-0000-C000-000000000046}");
    // A new folder `name` of the kind `folderType`; a failure when a folder of that name (letter case
    // ignored) is there already.
    virtual HRESULT Add(const char* name, int32_t folderType, MAPIFolder** result) = 0;
    // The folder named `name` (letter case ignored); a failure when there is none.
    virtual HRESULT Item(const char* name, MAPIFolder** result) = 0;

protected:
    ~Folders() = default;
};

// The items of one folder. Events: ItemsEvents.
struct Items : IDispatch {
    static constexpr GUID IID = MakeGuid("{00063041-0000-0000-C000-000000000046}");
    virtual HRESULT GetCount(int32_t* result) = 0;
    virtual HRESULT Item(int32_t index, IDispatch** result) = 0;
    // Deletes the item at `index`.
    virtual HRESULT Remove(int32_t index) = 0;

protected:
    ~Items() = default;
};

// A mail message. Other items (meeting requests, reports) do not give this interface.
struct MailItem : IDispatch {
    static constexpr GUID IID = MakeGuid("{00063034-0000-0000-C000-000000000046}");
    // The message's Extended MAPI object; it gives mapi::IMessage.
    virtual HRESULT GetMAPIOBJECT(IUnknown** result) = 0;
    // Moves the item into `folder`; `moved` receives the item in its new place.
    virtual HRESULT Move(MAPIFolder* folder, IDispatch** moved) = 0;
    // The names of the categories the item is in, each after the one before and ", " (empty: none). The user
    // sees them with the item and may sort and search by them. A change counts once the item is saved.
    virtual HRESULT GetCategories(BSTR* result) = 0;
    virtual HRESULT SetCategories(const char* categories) = 0;
    // Stores the changes made to the item's properties in its folder.
    virtual HRESULT Save() = 0;

protected:
    ~MailItem() = default;
};

// The open explorer windows. Events: ExplorersEvents.
struct Explorers : IDispatch {
    static constexpr GUID IID = MakeGuid("{0006300A-0000-0000-C000-000000000046}");
    virtual HRESULT GetCount(int32_t* result) = 0;
    virtual HRESULT Item(int32_t index, Explorer** result) = 0;

protected:
    ~Explorers() = default;
};

// A window that shows a folder. Events: ExplorerEvents. Its window handle through IOleWindow.
struct Explorer : IDispatch {
    static constexpr GUID IID = MakeGuid("{00063003-0000-0000-C000-000000000046}");
    virtual HRESULT GetCommandBars(CommandBars** result) = 0;
    virtual HRESULT GetSelection(Selection** result) = 0;

protected:
    ~Explorer() = default;
};

// The open inspector windows. Events: InspectorsEvents.
struct Inspectors : IDispatch {
    static constexpr GUID IID = MakeGuid("{00063008-0000-0000-C000-000000000046}");
    virtual HRESULT GetCount(int32_t* result) = 0;
    virtual HRESULT Item(int32_t index, Inspector** result) = 0;

protected:
    ~Inspectors() = default;
};

// A window that shows one item. Events: InspectorEvents; nothing else is asked of it.
struct Inspector : IDispatch {
    static constexpr GUID IID = MakeGuid("{00063005-0000-0000-C000-000000000046}");

protected:
    ~Inspector() = default;
};

// The items selected in an explorer, in the order of its list.
struct Selection : IDispatch {
    static constexpr GUID IID = MakeGuid("{00063087-0000-0000-C000-000000000046}");
    virtual HRESULT GetCount(int32_t* result) = 0;
    virtual HRESULT Item(int32_t index, IDispatch** result) = 0;

protected:
    ~Selection() = default;
};

// The native window of an object that has one, as an opaque handle.
struct IOleWindow : IUnknown {
    static constexpr GUID IID = MakeGuid("{00000114-0000-0000-C000-000000000046}");
    // A failure when the object shows no window.
    virtual HRESULT GetWindow(uintptr_t* window) = 0;

protected:
    ~IOleWindow() = default;
};

// The command bars of an explorer.
struct CommandBars : IDispatch {
    static constexpr GUID IID = MakeGuid("{000C0302-0000-0000-C000-000000000046}");
    // The bar named `name` ("Standard"); a failure when there is none.
    virtual HRESULT Item(const char* name, CommandBar** result) = 0;

protected:
    ~CommandBars() = default;
};

struct CommandBar : IDispatch {
    static constexpr GUID IID = MakeGuid("{000C0304-0000-0000-C000-000000000046}");
    virtual HRESULT GetControls(CommandBarControls** result) = 0;

protected:
    ~CommandBar() = default;
};

// The controls of a bar or of a popup's menu.
struct CommandBarControls : IDispatch {
    static constexpr GUID IID = MakeGuid("{000C0306-0000-0000-C000-000000000046}");
    // The first control captioned `caption` (letter case ignored); a failure when there is none.
    virtual HRESULT Item(const char* caption, CommandBarControl** result) = 0;
    // A new control of the kind `type` (msoControlButton, msoControlPopup) at the end; a temporary control
    // goes with its window.
    virtual HRESULT Add(int32_t type, VARIANT_BOOL temporary, CommandBarControl** result) = 0;

protected:
    ~CommandBarControls() = default;
};

struct CommandBarControl : IDispatch {
    static constexpr GUID IID = MakeGuid("{000C0308-0000-0000-C000-000000000046}");
    virtual HRESULT GetCaption(BSTR* result) = 0;
    virtual HRESULT SetCaption(const char* caption) = 0;
    virtual HRESULT SetBeginGroup(VARIANT_BOOL beginGroup) = 0;
    virtual HRESULT SetTag(const char* tag) = 0;
    virtual HRESULT SetEnabled(VARIANT_BOOL enabled) = 0;

protected:
    ~CommandBarControl() = default;
};

// A button. Events: CommandBarButtonEvents.
struct CommandBarButton : CommandBarControl {
    static constexpr GUID IID = MakeGuid("{000C030E-0000-0000-C000-000000000046}");
    virtual HRESULT SetStyle(int32_t style) = 0;
    // Takes the picture on the clipboard as the button's face.
    virtual HRESULT PasteFace() = 0;

protected:
    ~CommandBarButton() = default;
};

// A control that opens a menu of controls.
struct CommandBarPopup : CommandBarControl {
    static constexpr GUID IID = MakeGuid("{000C030A-0000-0000-C000-000000000046}");
    virtual HRESULT GetControls(CommandBarControls** result) = 0;

protected:
    ~CommandBarPopup() = default;
};

// The pages of the mail client's options dialog, handed to add-ins by the OptionsPagesAdd event.
struct PropertyPages : IDispatch {
    static constexpr GUID IID = MakeGuid("{00063080-0000-0000-C000-000000000046}");
    // Adds a page: `page` is the ProgID of its control (a string) or the control itself (a dispatch pointer).
    virtual HRESULT Add(const com::VARIANT* page, const char* title) = 0;

protected:
    ~PropertyPages() = default;
};

// What the options dialog asks of a page.
struct PropertyPage : IDispatch {
    static constexpr GUID IID = MakeGuid("{0006307E-0000-0000-C000-000000000046}");
    virtual HRESULT GetPageInfo(BSTR* helpFile, int32_t* helpContext) = 0;
    virtual HRESULT GetDirty(VARIANT_BOOL* dirty) = 0;
    virtual HRESULT Apply() = 0;

protected:
    ~PropertyPage() = default;
};

// The event interfaces: their IIDs and the DISPIDs of their events, with the arguments in declared order.
struct ApplicationEvents {
    static constexpr GUID IID = MakeGuid("{0006304E-0000-0000-C000-000000000046}");
    static constexpr DISPID ItemSend = 0xF002;         // item, cancel (by reference)
    static constexpr DISPID NewMail = 0xF003;          //
    static constexpr DISPID Reminder = 0xF004;         // item
    static constexpr DISPID OptionsPagesAdd = 0xF005;  // pages (PropertyPages)
    static constexpr DISPID Quit = 0xF006;             //
    static constexpr DISPID Startup = 0xF007;          //
};

struct ExplorersEvents {
    static constexpr GUID IID = MakeGuid("{00063078-0000-0000-C000-000000000046}");
    static constexpr DISPID NewExplorer = 0xF001;  // explorer (Explorer)
};

struct ExplorerEvents {
    static constexpr GUID IID = MakeGuid("{0006304F-0000-0000-C000-000000000046}");
    static constexpr DISPID Activate = 0xF001;            //
    static constexpr DISPID FolderSwitch = 0xF002;        //
    static constexpr DISPID BeforeFolderSwitch = 0xF003;  // new folder, cancel (by reference)
    static constexpr DISPID ViewSwitch = 0xF004;          //
    static constexpr DISPID BeforeViewSwitch = 0xF005;    // new view, cancel (by reference)
    static constexpr DISPID Deactivate = 0xF006;          //
    static constexpr DISPID SelectionChange = 0xF007;     //
    static constexpr DISPID Close = 0xF008;               //
};

struct InspectorsEvents {
    static constexpr GUID IID = MakeGuid("{00063079-0000-0000-C000-000000000046}");
    static constexpr DISPID NewInspector = 0xF001;  // inspector (Inspector)
};

struct InspectorEvents {
    static constexpr GUID IID = MakeGuid("{0006307D-0000-0000-C000-000000000046}");
    static constexpr DISPID Activate = 0xF001;
    static constexpr DISPID Deactivate = 0xF006;
    static constexpr DISPID Close = 0xF008;
};

struct ItemsEvents {
    static constexpr GUID IID = MakeGuid("{00063077-0000-0000-C000-000000000046}");
    static constexpr DISPID ItemAdd = 0xF001;     // item
    static constexpr DISPID ItemChange = 0xF002;  // item
    static constexpr DISPID ItemRemove = 0xF003;  //
};

struct CommandBarButtonEvents {
    static constexpr GUID IID = MakeGuid("{000C0351-0000-0000-C000-000000000046}");
    static constexpr DISPID Click = 1;  // control (CommandBarButton), cancel default (by reference)
};

}  // namespace om
