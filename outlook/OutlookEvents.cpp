#include "outlook/OutlookEvents.h"

#include "outlook/com/ComObject.h"

namespace outlook {

using com::TInvokeArgs;

// The COM object that the mail client calls: it answers the event interface and hands each event to the
// TOutlookServer that owns it. It can outlive its owner (the mail client may hold it a little longer); once
// detached it ignores every event.
class TEventSink : public com::IDispatch {
public:
    TEventSink(TOutlookServer& owner, const com::GUID& eventInterface)
        : FOwner(&owner), FEventInterface(eventInterface) {}

    com::HRESULT Invoke(com::DISPID dispId, com::DISPPARAMS* params, com::VARIANT*) override {
        // Held through the call: the handler may destroy the owner, which lets go of this object.
        com::TComPtr<TEventSink> self(this);
        return FOwner != nullptr ? FOwner->Invoke(dispId, params) : com::S_OK;
    }
    void Detach() { FOwner = nullptr; }

protected:
    ~TEventSink() = default;
    void* FindInterface(const com::GUID& iid) {
        if (iid == FEventInterface) return static_cast<com::IDispatch*>(this);
        return com::Offer<com::IUnknown, com::IDispatch>(this, iid);
    }

private:
    TOutlookServer* FOwner;
    com::GUID FEventInterface;
};

namespace {

// The descendant that owns an event table row.
template <class TServer>
TServer& Self(TOutlookServer& sender) {
    return static_cast<TServer&>(sender);
}

// Calls a handler on a copy of its slot, so that the handler may destroy the sink (and the slot) it was
// called from. Whatever it throws stays here: no failure of a handler reaches the mail client.
template <class TSlot, class... TArgs>
void Raise(const TSlot& slot, TArgs&&... args) {
    TSlot handler = slot;
    try {
        handler(std::forward<TArgs>(args)...);
    } catch (...) {
    }
}

// The same for an event with a cancel argument by reference at `cancelIndex`: the handler gets a copy and
// its value goes back into the argument afterwards.
template <class TSlot, class TServer, class TSubject>
void RaiseWithCancel(const TSlot& slot, TServer& sender, TSubject* subject, const TInvokeArgs& args,
                     uint32_t cancelIndex) {
    VARIANT_BOOL* argument = args.ByRefBool(cancelIndex);
    VARIANT_BOOL cancel = *argument;
    Raise(slot, sender, subject, cancel);
    *argument = cancel;
}

// An event without arguments.
template <class TServer, auto Slot>
void Plain(TOutlookServer& sender, const TInvokeArgs&) {
    TServer& self = Self<TServer>(sender);
    if (self.*Slot) Raise(self.*Slot, self);
}

// An event whose one argument is an object.
template <class TServer, auto Slot>
void WithItem(TOutlookServer& sender, const TInvokeArgs& args) {
    TServer& self = Self<TServer>(sender);
    if (self.*Slot) Raise(self.*Slot, self, args.Dispatch(0));
}

// An event whose one argument is an object that the handler gets as the interface `TInterface`.
template <class TServer, class TInterface, auto Slot>
void WithInterface(TOutlookServer& sender, const TInvokeArgs& args) {
    TServer& self = Self<TServer>(sender);
    if (!(self.*Slot)) return;
    com::TComPtr<TInterface> object = com::QueryOrThrow<TInterface>(args.Dispatch(0));
    Raise(self.*Slot, self, object.Get());
}

// An event with an object and a cancel flag by reference.
template <class TServer, auto Slot>
void WithItemAndCancel(TOutlookServer& sender, const TInvokeArgs& args) {
    TServer& self = Self<TServer>(sender);
    if (self.*Slot) RaiseWithCancel(self.*Slot, self, args.Dispatch(0), args, 1);
}

using TApp = TOutlookApplication;
constexpr TEventEntry kApplicationEvents[] = {
    {om::ApplicationEvents::ItemSend, WithItemAndCancel<TApp, &TApp::OnItemSend>},
    {om::ApplicationEvents::NewMail, Plain<TApp, &TApp::OnNewMail>},
    {om::ApplicationEvents::Reminder, WithItem<TApp, &TApp::OnReminder>},
    {om::ApplicationEvents::OptionsPagesAdd, WithInterface<TApp, om::PropertyPages, &TApp::OnOptionsPagesAdd>},
    {om::ApplicationEvents::Quit, Plain<TApp, &TApp::OnQuit>},
    {om::ApplicationEvents::Startup, Plain<TApp, &TApp::OnStartup>},
};

constexpr TEventEntry kExplorersEvents[] = {
    {om::ExplorersEvents::NewExplorer,
     WithInterface<TOutlookExplorers, om::Explorer, &TOutlookExplorers::OnNewExplorer>},
};

using TExp = TOutlookExplorer;
constexpr TEventEntry kExplorerEvents[] = {
    {om::ExplorerEvents::Activate, Plain<TExp, &TExp::OnActivate>},
    {om::ExplorerEvents::FolderSwitch, Plain<TExp, &TExp::OnFolderSwitch>},
    {om::ExplorerEvents::BeforeFolderSwitch, WithItemAndCancel<TExp, &TExp::OnBeforeFolderSwitch>},
    {om::ExplorerEvents::ViewSwitch, Plain<TExp, &TExp::OnViewSwitch>},
    {om::ExplorerEvents::BeforeViewSwitch, WithItemAndCancel<TExp, &TExp::OnBeforeViewSwitch>},
    {om::ExplorerEvents::Deactivate, Plain<TExp, &TExp::OnDeactivate>},
    {om::ExplorerEvents::SelectionChange, Plain<TExp, &TExp::OnSelectionChange>},
    {om::ExplorerEvents::Close, Plain<TExp, &TExp::OnClose>},
};

constexpr TEventEntry kInspectorsEvents[] = {
    {om::InspectorsEvents::NewInspector,
     WithInterface<TOutlookInspectors, om::Inspector, &TOutlookInspectors::OnNewInspector>},
};

using TInsp = TOutlookInspector;
constexpr TEventEntry kInspectorEvents[] = {
    {om::InspectorEvents::Activate, Plain<TInsp, &TInsp::OnActivate>},
    {om::InspectorEvents::Deactivate, Plain<TInsp, &TInsp::OnDeactivate>},
    {om::InspectorEvents::Close, Plain<TInsp, &TInsp::OnClose>},
};

constexpr TEventEntry kItemsEvents[] = {
    {om::ItemsEvents::ItemAdd, WithItem<TOutlookItems, &TOutlookItems::OnItemAdd>},
    {om::ItemsEvents::ItemChange, WithItem<TOutlookItems, &TOutlookItems::OnItemChange>},
    {om::ItemsEvents::ItemRemove, Plain<TOutlookItems, &TOutlookItems::OnItemRemove>},
};

// Click hands over the control as a button, with the cancel-default flag by reference.
void ButtonClick(TOutlookServer& sender, const TInvokeArgs& args) {
    TOutlookCommandBarButton& self = Self<TOutlookCommandBarButton>(sender);
    if (!self.OnClick) return;
    com::TComPtr<om::CommandBarButton> control = com::QueryOrThrow<om::CommandBarButton>(args.Dispatch(0));
    RaiseWithCancel(self.OnClick, self, control.Get(), args, 1);
}

constexpr TEventEntry kCommandBarButtonEvents[] = {{om::CommandBarButtonEvents::Click, ButtonClick}};

}  // namespace

TOutlookServer::TOutlookServer(const com::GUID& eventInterface, std::span<const TEventEntry> events)
    : FEventInterface(eventInterface), FEvents(events) {}

TOutlookServer::~TOutlookServer() { Disconnect(); }

void TOutlookServer::Advise(com::IUnknown* defaultInterface) {
    com::TComPtr<com::IConnectionPointContainer> container =
        com::QueryOrThrow<com::IConnectionPointContainer>(defaultInterface);
    com::TComPtr<com::IConnectionPoint> point;
    com::Check(container->FindConnectionPoint(FEventInterface, point.Put()));
    com::TComPtr<TEventSink> sink = com::MakeComObject<TEventSink>(*this, FEventInterface);
    uint32_t cookie = 0;
    com::Check(point->Advise(static_cast<com::IDispatch*>(sink.Get()), &cookie));
    FServer = com::TComPtr<com::IUnknown>(defaultInterface);
    FSink = sink;
    FConnectionPoint = point;
    FCookie = cookie;
}

void TOutlookServer::Disconnect() {
    if (FConnectionPoint) FConnectionPoint->Unadvise(FCookie);
    FConnectionPoint.Reset();
    if (FSink) FSink->Detach();
    FSink.Reset();
    FCookie = 0;
    FServer.Reset();
}

bool TOutlookServer::Connected() const { return static_cast<bool>(FConnectionPoint); }

com::HRESULT TOutlookServer::Invoke(com::DISPID dispId, const com::DISPPARAMS* params) {
    for (const TEventEntry& entry : FEvents) {
        if (entry.DispId != dispId) continue;
        // The entry may destroy this sink: nothing of it is touched afterwards.
        return com::Guarded([&] { entry.Dispatch(*this, TInvokeArgs(params)); });
    }
    return com::S_OK;
}

TOutlookApplication::TOutlookApplication() : TOutlookServerOf(om::ApplicationEvents::IID, kApplicationEvents) {}

TOutlookExplorers::TOutlookExplorers() : TOutlookServerOf(om::ExplorersEvents::IID, kExplorersEvents) {}

TOutlookExplorer::TOutlookExplorer() : TOutlookServerOf(om::ExplorerEvents::IID, kExplorerEvents) {}

TOutlookInspectors::TOutlookInspectors() : TOutlookServerOf(om::InspectorsEvents::IID, kInspectorsEvents) {}

TOutlookInspector::TOutlookInspector() : TOutlookServerOf(om::InspectorEvents::IID, kInspectorEvents) {}

TOutlookItems::TOutlookItems() : TOutlookServerOf(om::ItemsEvents::IID, kItemsEvents) {}

TOutlookCommandBarButton::TOutlookCommandBarButton()
    : TOutlookServerOf(om::CommandBarButtonEvents::IID, kCommandBarButtonEvents) {}

}  // namespace outlook
