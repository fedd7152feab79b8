/*
 * Implements the host's in-process mail model as COM objects that the add-in sees through the om
 * and mapi interfaces. It covers an application with a store of folders and an inbox, items that
 * wrap MAPI messages, explorer and inspector windows with their command bars, and the property
 * pages collected for the options dialog. Collections hold their children by counted TRef; folders
 * and item lists point back to their owners with plain pointers, which Orphan clears when a folder
 * is deleted. Each object's TEventSource fires events through one connection point to every
 * advised sink. GiveOut hands out each out parameter with an added reference.
 */
#include "outlook/host/HostModel.h"

#include <QClipboard>
#include <QGuiApplication>
#include <algorithm>
#include <cstring>
#include <utility>

#include "outlook/host/Mapi32.h"
#include "platform/Text.h"

namespace outlook::host {

using com::Offer;
using com::S_OK;

namespace {

// Hands out `object` through an out parameter, with the reference that the caller will release.
template <class TInterface, class TObject>
HRESULT GiveOut(TObject* object, TInterface** result) {
    // A null out parameter fails before any reference is taken.
    if (result == nullptr) return com::E_POINTER;
    *result = object;
    // The cast picks the AddRef of the requested interface among the object's bases; the caller
    // owns this reference and must release it.
    if (object != nullptr) static_cast<TInterface*>(object)->AddRef();
    // A null object is still written to the out parameter, and the call reports E_FAIL.
    return object != nullptr ? S_OK : com::E_FAIL;
}

// A collection's item `index` (counted from 1), or null.
template <class T>
T* AtIndex(const std::vector<TRef<T>>& list, int32_t index) {
    // Indexes are 1-based, as in the object model: with three entries, 1 to 3 give entries 0 to 2,
    // while 0 or 4 give null.
    if (index < 1 || static_cast<std::size_t>(index) > list.size()) return nullptr;
    return list[static_cast<std::size_t>(index - 1)].Get();
}

template <class T>
void Erase(std::vector<TRef<T>>& list, const T& item) {
    // Matches by object identity. Erasing the TRef may release the last reference, so callers that
    // use the item afterwards hold their own TRef first.
    std::erase_if(list, [&](const TRef<T>& entry) { return entry.Get() == &item; });
}

// Maps the text property tags this model stores onto the message's fields; any other tag gives
// null.
const std::optional<std::string>* TextProperty(const TMessage& message, uint32_t tag) {
    switch (tag) {
        case mapi::PR_SUBJECT:
            return &message.Subject;
        case mapi::PR_SENDER_EMAIL_ADDRESS:
            return &message.SenderAddress;
        case mapi::PR_DISPLAY_TO:
            return &message.DisplayTo;
        case mapi::PR_RECEIVED_BY_EMAIL_ADDRESS:
            return &message.ReceivedBy;
        case mapi::PR_TRANSPORT_MESSAGE_HEADERS:
            return &message.Headers;
        case mapi::PR_BODY:
            return &message.Body;
        default:
            return nullptr;
    }
}

}  // namespace

// --- Connection points --------------------------------------------------------------------------------------

TEventSource::TEventSource(const GUID& eventInterface)
    : FPoint(com::MakeComObject<com::TConnectionPoint>(eventInterface)) {}

TEventSource::~TEventSource() = default;

HRESULT TEventSource::FindConnectionPoint(const GUID& iid, com::IConnectionPoint** point) {
    if (point == nullptr) return com::E_POINTER;
    *point = nullptr;
    // The out parameter was cleared first, so a query for any interface other than this source's
    // one leaves it null.
    if (iid != FPoint->EventInterface()) return com::E_NOINTERFACE;
    return GiveOut(FPoint.Get(), point);
}

HRESULT TEventSource::Fire(DISPID dispId, std::vector<VARIANT> args) {
    // The point stays alive through the call even if its object goes.
    TRef<com::TConnectionPoint> point = FPoint;
    // COM passes the last argument first.
    std::reverse(args.begin(), args.end());
    // Fire itself takes the arguments by value, so reversing them here does not affect the
    // caller's vector.
    com::DISPPARAMS params{args.data(), static_cast<uint32_t>(args.size())};
    return point->Fire(dispId, &params);
}

int TEventSource::Connections() const { return FPoint->Connections(); }

// --- Items ----------------------------------------------------------------------------------------------------

HRESULT THostMessage::GetProps(const mapi::SPropTagArray* tags, uint32_t, uint32_t* count, mapi::SPropValue** values) {
    // The flags argument is unused; all three pointers are required.
    if (tags == nullptr || count == nullptr || values == nullptr) return com::E_INVALIDARG;
    const uint32_t n = tags->cValues;
    // One buffer holds the values and, after them, their texts.
    std::size_t size = sizeof(mapi::SPropValue) * n;
    // The first pass sizes the buffer. Each present text adds its length plus a terminator: two
    // tags, with Subject "Hi" present and the other absent, need two SPropValues plus 3 bytes.
    for (uint32_t i = 0; i < n; ++i) {
        const std::optional<std::string>* text = TextProperty(Fields, tags->aulPropTag[i]);
        if (text != nullptr && text->has_value()) size += (*text)->size() + 1;
    }
    void* buffer = nullptr;
    // The values come back in one MAPI buffer, which the caller frees as a whole.
    if (HRESULT result = MAPIAllocateBuffer(static_cast<uint32_t>(size), &buffer); com::Failed(result)) return result;
    auto* props = static_cast<mapi::SPropValue*>(buffer);
    // The texts start right after the n values, inside the same allocation.
    char* texts = reinterpret_cast<char*>(props + n);
    HRESULT answer = S_OK;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t tag = tags->aulPropTag[i];
        mapi::SPropValue& prop = props[i];
        prop.ulPropTag = tag;
        const std::optional<std::string>* text = TextProperty(Fields, tag);
        // A present text is copied with its terminator, and the value points at that copy.
        if (text != nullptr && text->has_value()) {
            std::memcpy(texts, (*text)->c_str(), (*text)->size() + 1);
            prop.Value.lpszA = texts;
            texts += (*text)->size() + 1;
        } else if (tag == mapi::PR_CREATION_TIME && Fields.CreationTime) {
            prop.Value.ft = *Fields.CreationTime;
        } else if (auto number = Fields.Numbers.find(tag);
                   mapi::PropType(tag) == mapi::PT_LONG && number != Fields.Numbers.end()) {
            prop.Value.l = number->second;
        } else {
            prop.ulPropTag = mapi::ChangePropType(tag, mapi::PT_ERROR);
            prop.Value.err = mapi::MAPI_E_NOT_FOUND;
            answer = mapi::MAPI_W_ERRORS_RETURNED;
        }
    }
    *count = n;
    *values = props;
    return answer;
}

HRESULT THostMessage::SetProps(uint32_t count, const mapi::SPropValue* values) {
    // Every value is checked before any is stored, so a call rejected for one non-PT_LONG tag
    // changes nothing.
    if (values == nullptr && count > 0) return com::E_INVALIDARG;
    for (uint32_t i = 0; i < count; ++i)
        if (mapi::PropType(values[i].ulPropTag) != mapi::PT_LONG) return com::E_INVALIDARG;
    // Numbers are stored under their full tag, which GetProps looks up again.
    for (uint32_t i = 0; i < count; ++i) Fields.Numbers[values[i].ulPropTag] = values[i].Value.l;
    return S_OK;
}

// Changes are kept as soon as they are set, so saving has nothing left to do.
HRESULT THostMessage::SaveChanges(uint32_t) { return S_OK; }

void* THostMessage::FindInterface(const GUID& iid) {
    return Offer<com::IUnknown, mapi::IMAPIProp, mapi::IMessage>(this, iid);
}

THostItem::THostItem(TMessage fields) : FMessage(com::MakeComObject<THostMessage>(std::move(fields))) {}

// Only the note message class counts as a mail item.
bool THostItem::IsMailItem() const { return Fields().MessageClass == kMessageClassNote; }

void* THostItem::FindInterface(const GUID& iid) {
    if (void* found = Offer<com::IUnknown, IDispatch>(this, iid)) return found;
    // Items that are not mail items answer only IUnknown and IDispatch, so a query for MailItem
    // fails for them.
    return IsMailItem() ? Offer<om::MailItem>(this, iid) : nullptr;
}

// Gives the wrapped MAPI message, on which GetProps and SetProps work.
HRESULT THostItem::GetMAPIOBJECT(com::IUnknown** result) { return GiveOut<com::IUnknown>(FMessage.Get(), result); }

HRESULT THostItem::Move(om::MAPIFolder* folder, IDispatch** moved) {
    auto* target = dynamic_cast<THostFolder*>(folder);
    // An item that is in no folder, and a target that is deleted or is not a host folder, give
    // MAPI_E_NOT_FOUND.
    if (target == nullptr || target->Deleted() || FFolder == nullptr) return mapi::MAPI_E_NOT_FOUND;
    // The source folder lets go of the item before the target takes it.
    TRef<THostItem> self(this);
    // The local TRef keeps the item alive between Take, which drops the source list's reference,
    // and Add. Both fire ItemsEvents on their own list.
    FFolder->Contents().Take(*this);
    target->Contents().Add(self);
    // The moved item is the same object, handed out again only when asked for.
    return moved == nullptr ? S_OK : GiveOut<IDispatch>(this, moved);
}

HRESULT THostItem::GetCategories(com::BSTR* result) {
    if (result == nullptr) return com::E_POINTER;
    *result = com::SysAllocString(FEditedCategories.value_or(Fields().Categories));
    return S_OK;
}

HRESULT THostItem::SetCategories(const char* categories) {
    // Null becomes an empty string. The edit reaches the message only on Save.
    FEditedCategories = categories == nullptr ? "" : categories;
    return S_OK;
}

HRESULT THostItem::Save() {
    // exchange moves the edit into the message and leaves no pending edit.
    if (FEditedCategories) FMessage->Fields.Categories = *std::exchange(FEditedCategories, std::nullopt);
    return S_OK;
}

THostItems::THostItems(THostFolder& folder) : TEventSource(om::ItemsEvents::IID), FFolder(&folder) {}

void* THostItems::FindInterface(const GUID& iid) {
    // The cast through om::Items reaches IUnknown and IDispatch along that one base;
    // IConnectionPointContainer is offered from its own base.
    if (void* found = Offer<com::IUnknown, IDispatch, om::Items>(static_cast<om::Items*>(this), iid)) return found;
    return Offer<com::IConnectionPointContainer>(this, iid);
}

HRESULT THostItems::GetCount(int32_t* result) {
    if (result == nullptr) return com::E_POINTER;
    *result = static_cast<int32_t>(FItems.size());
    return S_OK;
}

HRESULT THostItems::Item(int32_t index, IDispatch** result) {
    THostItem* item = AtIndex(FItems, index);
    // An index out of range gives E_INVALIDARG and leaves the out parameter untouched.
    if (item == nullptr) return com::E_INVALIDARG;
    return GiveOut<IDispatch>(item, result);
}

HRESULT THostItems::Remove(int32_t index) {
    THostItem* item = AtIndex(FItems, index);
    if (item == nullptr) return com::E_INVALIDARG;
    Take(*item);
    return S_OK;
}

void THostItems::Add(const TRef<THostItem>& item) {
    // The item learns its folder before ItemAdd fires, so a sink already sees it placed.
    item->PlaceIn(FFolder);
    FItems.push_back(item);
    // The sink receives the item as a borrowed IDispatch argument.
    Fire(om::ItemsEvents::ItemAdd, {com::BorrowedVariant(static_cast<IDispatch*>(item.Get()))});
}

bool THostItems::Take(THostItem& item) {
    // An item of another folder is left alone, and false is returned.
    if (item.Folder() != FFolder) return false;
    // Keeps the item alive after the list lets go of it, until the event has fired.
    TRef<THostItem> keep(&item);
    item.PlaceIn(nullptr);
    Erase(FItems, item);
    // ItemRemove carries no argument; the item is already out of the list.
    Fire(om::ItemsEvents::ItemRemove);
    return true;
}

void THostItems::Orphan() {
    // Items stay alive for whoever holds them but name no folder any more, so Move on them fails.
    for (const TRef<THostItem>& item : FItems) item->PlaceIn(nullptr);
    FFolder = nullptr;
}

// --- Folders --------------------------------------------------------------------------------------------------

THostFolder::THostFolder(std::string name, THostFolder* parent)
    : FName(std::move(name)),
      FParent(parent),
      FFolders(com::MakeComObject<THostFolders>(*this)),
      FItems(com::MakeComObject<THostItems>(*this)) {}

void* THostFolder::FindInterface(const GUID& iid) { return Offer<com::IUnknown, IDispatch, om::MAPIFolder>(this, iid); }

HRESULT THostFolder::GetParent(om::MAPIFolder** result) {
    if (result != nullptr) *result = nullptr;
    if (FParent == nullptr) return mapi::MAPI_E_NOT_FOUND;
    return GiveOut<om::MAPIFolder>(FParent, result);
}

HRESULT THostFolder::GetFolders(om::Folders** result) { return GiveOut<om::Folders>(FFolders.Get(), result); }

HRESULT THostFolder::GetItems(om::Items** result) { return GiveOut<om::Items>(FItems.Get(), result); }

void THostFolder::Orphan() {
    // A deleted folder refuses new subfolders and being a Move target. Its parent link is cut, and
    // the same is done down its whole subtree.
    FDeleted = true;
    FParent = nullptr;
    FItems->Orphan();
    FFolders->Orphan();
}

void* THostFolders::FindInterface(const GUID& iid) { return Offer<com::IUnknown, IDispatch, om::Folders>(this, iid); }

THostFolder* THostFolders::Find(std::string_view name) const {
    for (const TRef<THostFolder>& folder : FFolders)
        if (platform::EqualsNoCase(folder->Name(), name)) return folder.Get();
    return nullptr;
}

THostFolder* THostFolders::Create(std::string_view name) {
    // An empty name, a name already present in any case, or a deleted owner gives null.
    if (name.empty() || Find(name) != nullptr || FOwner.Deleted()) return nullptr;
    FFolders.push_back(com::MakeComObject<THostFolder>(std::string(name), &FOwner));
    return FFolders.back().Get();
}

bool THostFolders::Delete(std::string_view name) {
    THostFolder* folder = Find(name);
    if (folder == nullptr) return false;
    // Orphaned before it is erased, because the erase may drop the last reference to it.
    folder->Orphan();
    Erase(FFolders, *folder);
    return true;
}

void THostFolders::Orphan() {
    for (const TRef<THostFolder>& folder : FFolders) folder->Orphan();
}

HRESULT THostFolders::Add(const char* name, int32_t folderType, om::MAPIFolder** result) {
    if (result != nullptr) *result = nullptr;
    // Only the inbox folder type can be added.
    if (name == nullptr || folderType != om::olFolderInbox) return com::E_INVALIDARG;
    THostFolder* folder = Create(name);
    // Every failure of Create, an empty name included, is reported as a collision.
    if (folder == nullptr) return mapi::MAPI_E_COLLISION;
    return result == nullptr ? S_OK : GiveOut<om::MAPIFolder>(folder, result);
}

HRESULT THostFolders::Item(const char* name, om::MAPIFolder** result) {
    if (result != nullptr) *result = nullptr;
    THostFolder* folder = name != nullptr ? Find(name) : nullptr;
    if (folder == nullptr) return mapi::MAPI_E_NOT_FOUND;
    return GiveOut<om::MAPIFolder>(folder, result);
}

void* THostNameSpace::FindInterface(const GUID& iid) {
    return Offer<com::IUnknown, IDispatch, om::NameSpace>(this, iid);
}

HRESULT THostNameSpace::GetDefaultFolder(int32_t folderType, om::MAPIFolder** result) {
    if (result != nullptr) *result = nullptr;
    // Only the inbox is known as a default folder.
    if (folderType != om::olFolderInbox) return mapi::MAPI_E_NOT_FOUND;
    return GiveOut<om::MAPIFolder>(FInbox.Get(), result);
}

// --- Command bars ---------------------------------------------------------------------------------------------

template <class TInterface>
HRESULT TControlBase<TInterface>::GetCaption(BSTR* result) {
    if (result == nullptr) return com::E_POINTER;
    *result = com::SysAllocString(Caption);
    return S_OK;
}

template <class TInterface>
HRESULT TControlBase<TInterface>::SetCaption(const char* caption) {
    // Null sets an empty caption.
    Caption = caption != nullptr ? caption : "";
    return S_OK;
}

template <class TInterface>
HRESULT TControlBase<TInterface>::SetBeginGroup(VARIANT_BOOL beginGroup) {
    BeginGroup = beginGroup != com::VARIANT_FALSE;
    return S_OK;
}

template <class TInterface>
HRESULT TControlBase<TInterface>::SetTag(const char* tag) {
    Tag = tag != nullptr ? tag : "";
    return S_OK;
}

template <class TInterface>
HRESULT TControlBase<TInterface>::SetEnabled(VARIANT_BOOL enabled) {
    Enabled = enabled != com::VARIANT_FALSE;
    return S_OK;
}

// Explicit instantiations, since these members are defined here and not in the header.
template class TControlBase<om::CommandBarButton>;
template class TControlBase<om::CommandBarPopup>;

THostButton::THostButton() : TEventSource(om::CommandBarButtonEvents::IID) { Type = om::msoControlButton; }

void* THostButton::FindInterface(const GUID& iid) {
    if (void* found = Offer<com::IUnknown, IDispatch, om::CommandBarControl, om::CommandBarButton>(
            static_cast<om::CommandBarButton*>(this), iid))
        return found;
    return Offer<com::IConnectionPointContainer>(this, iid);
}

HRESULT THostButton::SetStyle(int32_t style) {
    Style = style;
    return S_OK;
}

HRESULT THostButton::PasteFace() {
    // The clipboard needs a GUI application; without one, the paste fails.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return com::E_FAIL;
    QImage picture = QGuiApplication::clipboard()->image();
    if (picture.isNull()) return com::E_FAIL;
    Face = picture;
    return S_OK;
}

bool THostButton::Click() {
    VARIANT_BOOL cancelDefault = com::VARIANT_FALSE;
    // Passes the button and a pointer to cancelDefault, so a sink can set it by reference; the
    // return tells the caller whether some sink left it set.
    Fire(om::CommandBarButtonEvents::Click,
         {com::BorrowedVariant(static_cast<IDispatch*>(static_cast<om::CommandBarButton*>(this))),
          com::BorrowedVariant(&cancelDefault)});
    return cancelDefault != com::VARIANT_FALSE;
}

THostPopup::THostPopup() : FControls(com::MakeComObject<THostControls>()) { Type = om::msoControlPopup; }

void* THostPopup::FindInterface(const GUID& iid) {
    return Offer<com::IUnknown, IDispatch, om::CommandBarControl, om::CommandBarPopup>(this, iid);
}

HRESULT THostPopup::GetControls(om::CommandBarControls** result) {
    return GiveOut<om::CommandBarControls>(FControls.Get(), result);
}

void* THostControls::FindInterface(const GUID& iid) {
    return Offer<com::IUnknown, IDispatch, om::CommandBarControls>(this, iid);
}

THostControl& THostControls::At(int index) const {
    // The index is 0-based here, unlike the COM Item. at() throws when it is out of range, and the
    // cast relies on Add storing only host controls.
    return *dynamic_cast<THostControl*>(FControls.at(static_cast<std::size_t>(index)).Get());
}

THostControl* THostControls::Find(std::string_view caption) const {
    for (int i = 0; i < Count(); ++i)
        if (platform::EqualsNoCase(At(i).Caption, caption)) return &At(i);
    return nullptr;
}

HRESULT THostControls::Item(const char* caption, om::CommandBarControl** result) {
    if (result != nullptr) *result = nullptr;
    THostControl* control = caption != nullptr ? Find(caption) : nullptr;
    if (control == nullptr) return com::E_INVALIDARG;
    return GiveOut<om::CommandBarControl>(dynamic_cast<om::CommandBarControl*>(control), result);
}

HRESULT THostControls::Add(int32_t type, VARIANT_BOOL temporary, om::CommandBarControl** result) {
    if (result != nullptr) *result = nullptr;
    TRef<om::CommandBarControl> control;
    // Only buttons and popups can be made; any other type gives E_INVALIDARG.
    if (type == om::msoControlButton)
        control = com::MakeComObject<THostButton>();
    else if (type == om::msoControlPopup)
        control = com::MakeComObject<THostPopup>();
    else
        return com::E_INVALIDARG;
    dynamic_cast<THostControl&>(*control).Temporary = temporary != com::VARIANT_FALSE;
    FControls.push_back(control);
    return result == nullptr ? S_OK : GiveOut<om::CommandBarControl>(control.Get(), result);
}

THostCommandBar::THostCommandBar(std::string name)
    : FName(std::move(name)), FControls(com::MakeComObject<THostControls>()) {}

void* THostCommandBar::FindInterface(const GUID& iid) {
    return Offer<com::IUnknown, IDispatch, om::CommandBar>(this, iid);
}

HRESULT THostCommandBar::GetControls(om::CommandBarControls** result) {
    return GiveOut<om::CommandBarControls>(FControls.Get(), result);
}

THostCommandBars::THostCommandBars() {
    // Every explorer starts with an empty menu bar and an empty Standard bar, found by name later.
    for (const char* name : {kMenuBarName, kStandardBarName})
        FBars.push_back(com::MakeComObject<THostCommandBar>(name));
}

void* THostCommandBars::FindInterface(const GUID& iid) {
    return Offer<com::IUnknown, IDispatch, om::CommandBars>(this, iid);
}

THostCommandBar* THostCommandBars::Find(std::string_view name) const {
    for (const TRef<THostCommandBar>& bar : FBars)
        if (platform::EqualsNoCase(bar->Name(), name)) return bar.Get();
    return nullptr;
}

HRESULT THostCommandBars::Item(const char* name, om::CommandBar** result) {
    if (result != nullptr) *result = nullptr;
    THostCommandBar* bar = name != nullptr ? Find(name) : nullptr;
    if (bar == nullptr) return com::E_INVALIDARG;
    return GiveOut<om::CommandBar>(bar, result);
}

// --- Windows --------------------------------------------------------------------------------------------------

void* THostSelection::FindInterface(const GUID& iid) {
    return Offer<com::IUnknown, IDispatch, om::Selection>(this, iid);
}

HRESULT THostSelection::GetCount(int32_t* result) {
    if (result == nullptr) return com::E_POINTER;
    *result = static_cast<int32_t>(FItems.size());
    return S_OK;
}

HRESULT THostSelection::Item(int32_t index, IDispatch** result) {
    THostItem* item = AtIndex(FItems, index);
    if (item == nullptr) return com::E_INVALIDARG;
    return GiveOut<IDispatch>(item, result);
}

THostExplorer::THostExplorer(THostFolder& folder)
    : TEventSource(om::ExplorerEvents::IID), FBars(com::MakeComObject<THostCommandBars>()), FFolder(&folder) {}

void* THostExplorer::FindInterface(const GUID& iid) {
    if (void* found = Offer<com::IUnknown, IDispatch, om::Explorer>(static_cast<om::Explorer*>(this), iid))
        return found;
    if (void* found = Offer<om::IOleWindow>(this, iid)) return found;
    return Offer<com::IConnectionPointContainer>(this, iid);
}

HRESULT THostExplorer::GetCommandBars(om::CommandBars** result) {
    return GiveOut<om::CommandBars>(FBars.Get(), result);
}

HRESULT THostExplorer::GetSelection(om::Selection** result) {
    // Each call makes a new selection object holding a copy of the selected list, so it does not
    // follow later changes of the selection.
    return GiveOut<om::Selection>(com::MakeComObject<THostSelection>(FSelected).Get(), result);
}

HRESULT THostExplorer::GetWindow(uintptr_t* window) {
    if (window == nullptr) return com::E_POINTER;
    *window = WindowHandle;
    // The handle stays 0, and the call fails, until a window sets it.
    return WindowHandle != 0 ? S_OK : com::E_FAIL;
}

void THostExplorer::Select(std::vector<TRef<THostItem>> items) {
    FSelected = std::move(items);
    Fire(om::ExplorerEvents::SelectionChange);
}

bool THostExplorer::SwitchFolder(THostFolder& folder) {
    VARIANT_BOOL cancel = com::VARIANT_FALSE;
    // BeforeFolderSwitch gives the sinks the target folder and a cancel flag they may set. If the
    // flag is set after all sinks ran, the open folder and the selection stay as they were.
    Fire(om::ExplorerEvents::BeforeFolderSwitch,
         {com::BorrowedVariant(static_cast<IDispatch*>(&folder)), com::BorrowedVariant(&cancel)});
    if (cancel != com::VARIANT_FALSE) return false;
    FFolder = TRef<THostFolder>(&folder);
    // Switching clears the selection before FolderSwitch fires.
    FSelected.clear();
    Fire(om::ExplorerEvents::FolderSwitch);
    return true;
}

void THostExplorer::Activate() { Fire(om::ExplorerEvents::Activate); }

void THostExplorer::Deactivate() { Fire(om::ExplorerEvents::Deactivate); }

THostInspector::THostInspector(THostItem& item) : TEventSource(om::InspectorEvents::IID), FItem(&item) {}

void* THostInspector::FindInterface(const GUID& iid) {
    if (void* found = Offer<com::IUnknown, IDispatch, om::Inspector>(static_cast<om::Inspector*>(this), iid))
        return found;
    return Offer<com::IConnectionPointContainer>(this, iid);
}

template <class TCollection, class TWindowInterface, class TWindow, DISPID NewWindow>
void* THostWindows<TCollection, TWindowInterface, TWindow, NewWindow>::FindInterface(const GUID& iid) {
    if (void* found = Offer<com::IUnknown, IDispatch, TCollection>(static_cast<TCollection*>(this), iid)) return found;
    return Offer<com::IConnectionPointContainer>(this, iid);
}

template <class TCollection, class TWindowInterface, class TWindow, DISPID NewWindow>
HRESULT THostWindows<TCollection, TWindowInterface, TWindow, NewWindow>::GetCount(int32_t* result) {
    if (result == nullptr) return com::E_POINTER;
    *result = static_cast<int32_t>(FWindows.size());
    return S_OK;
}

template <class TCollection, class TWindowInterface, class TWindow, DISPID NewWindow>
HRESULT THostWindows<TCollection, TWindowInterface, TWindow, NewWindow>::Item(int32_t index,
                                                                              TWindowInterface** result) {
    TWindow* window = AtIndex(FWindows, index);
    if (window == nullptr) return com::E_INVALIDARG;
    return GiveOut<TWindowInterface>(window, result);
}

template <class TCollection, class TWindowInterface, class TWindow, DISPID NewWindow>
void THostWindows<TCollection, TWindowInterface, TWindow, NewWindow>::Close(TWindow& window) {
    // Keeps the window alive through its close event and its removal from the list.
    TRef<TWindow> keep(&window);
    // The close event fires while the window is still in the collection.
    window.Fire(TWindow::kCloseEvent);
    Erase(FWindows, window);
}

template class THostWindows<om::Explorers, om::Explorer, THostExplorer, om::ExplorersEvents::NewExplorer>;
template class THostWindows<om::Inspectors, om::Inspector, THostInspector, om::InspectorsEvents::NewInspector>;

// --- The application ------------------------------------------------------------------------------------------

void* THostPropertyPages::FindInterface(const GUID& iid) {
    return Offer<com::IUnknown, IDispatch, om::PropertyPages>(this, iid);
}

HRESULT THostPropertyPages::Add(const VARIANT* page, const char* title) {
    if (page == nullptr || title == nullptr) return com::E_POINTER;
    TPage entry;
    entry.Title = title;
    // A page is either a non-null BSTR ProgID or a non-null control; any other variant gives
    // DISP_E_TYPEMISMATCH.
    if (page->vt == com::VT_BSTR && page->bstrVal != nullptr)
        entry.ProgId = page->bstrVal;
    else if (page->vt == com::VT_DISPATCH && page->pdispVal != nullptr)
        entry.Control = TRef<IDispatch>(page->pdispVal);
    else
        return com::DISP_E_TYPEMISMATCH;
    FPages.push_back(std::move(entry));
    return S_OK;
}

// FInbox is made through FStore and FNameSpace from FInbox; members are initialized in declaration
// order, so these rely on being declared after FStore and FInbox.
THostApplication::THostApplication()
    : TEventSource(om::ApplicationEvents::IID),
      FStore(com::MakeComObject<THostFolder>(kStoreName, nullptr)),
      FInbox(FStore->Subfolders().Create(kInboxName)),
      FNameSpace(com::MakeComObject<THostNameSpace>(*FInbox)),
      FExplorers(com::MakeComObject<THostExplorers>(om::ExplorersEvents::IID)),
      FInspectors(com::MakeComObject<THostInspectors>(om::InspectorsEvents::IID)) {}

void* THostApplication::FindInterface(const GUID& iid) {
    if (void* found = Offer<com::IUnknown, IDispatch, om::Application>(static_cast<om::Application*>(this), iid))
        return found;
    return Offer<com::IConnectionPointContainer>(this, iid);
}

HRESULT THostApplication::GetNamespace(const char* type, om::NameSpace** result) {
    if (result != nullptr) *result = nullptr;
    // Only the MAPI namespace exists, matched in any case.
    if (type == nullptr || !platform::EqualsNoCase(type, "MAPI")) return com::E_INVALIDARG;
    return GiveOut<om::NameSpace>(FNameSpace.Get(), result);
}

HRESULT THostApplication::GetExplorers(om::Explorers** result) {
    return GiveOut<om::Explorers>(FExplorers.Get(), result);
}

HRESULT THostApplication::GetInspectors(om::Inspectors** result) {
    return GiveOut<om::Inspectors>(FInspectors.Get(), result);
}

TRef<THostItem> THostApplication::Deliver(THostFolder& folder, TMessage message) {
    TRef<THostItem> item = com::MakeComObject<THostItem>(std::move(message));
    folder.Contents().Add(item);
    // NewMail fires only for deliveries to the inbox.
    if (&folder == FInbox.Get()) Fire(om::ApplicationEvents::NewMail);
    return item;
}

std::vector<THostPropertyPages::TPage> THostApplication::OpenOptionsDialog() {
    // A fresh pages object collects only this opening's pages; the list is returned by value.
    TRef<THostPropertyPages> pages = com::MakeComObject<THostPropertyPages>();
    Fire(om::ApplicationEvents::OptionsPagesAdd,
         {com::BorrowedVariant(static_cast<IDispatch*>(static_cast<om::PropertyPages*>(pages.Get())))});
    return pages->Pages();
}

mapi::FILETIME FileTimeFromUnix(int64_t seconds) {
    // 100-nanosecond steps from 1601-01-01 to 1970-01-01.
    constexpr uint64_t kEpochDifference = 116444736000000000ull;
    // Example: seconds = 1 gives the epoch difference plus 10,000,000 ticks.
    uint64_t ticks = kEpochDifference + static_cast<uint64_t>(seconds) * 10000000ull;
    // The low 32 bits come first, then the high 32 bits, as FILETIME stores them.
    return {static_cast<uint32_t>(ticks & 0xFFFFFFFFu), static_cast<uint32_t>(ticks >> 32)};
}

}  // namespace outlook::host
