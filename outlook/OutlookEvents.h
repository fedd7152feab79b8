#pragma once
// The event-sink layer of the add-in. A TOutlookServer wraps one existing object of the mail client: it
// holds the object's default interface and advises the object's connection point for one event interface.
// It never creates or looks up an object itself; it only attaches to an interface handed to it.
//
// Each descendant fixes three identifiers (the mail client's class id, the default interface, the event
// interface) and a table of its events by DISPID, with one handler slot per event. An incoming event is
// dispatched by its DISPID: an event whose slot is empty is ignored, and so is any other DISPID. Every
// handler gets the sink that received the event first. A cancel argument passed by reference reaches the
// handler as a 16-bit Boolean initialised from the argument, and the handler's value is written back after
// it returns. Nothing a handler throws reaches the mail client; an event whose arguments are missing or of
// the wrong type reaches no handler and is answered with DISP_E_BADPARAMCOUNT or DISP_E_TYPEMISMATCH.
//
// A handler may destroy the sink that called it (an explorer's Close handler deletes the explorer's
// record): the layer touches nothing of the sink after the handler returns.
//
// Thread-safety: apartment-threaded, like the mail client's objects.

#include <functional>
#include <span>

#include "outlook/com/Automation.h"
#include "outlook/model/OutlookModel.h"

namespace outlook {

using com::VARIANT_BOOL;

class TEventSink;
class TOutlookServer;

// One row of a sink class's event table: the DISPID, and the code that reads the event's arguments and
// calls the slot when it is not empty.
struct TEventEntry {
    com::DISPID DispId;
    void (*Dispatch)(TOutlookServer& sender, const com::TInvokeArgs& args);
};

class TOutlookServer {
public:
    virtual ~TOutlookServer();
    TOutlookServer(const TOutlookServer&) = delete;
    TOutlookServer& operator=(const TOutlookServer&) = delete;

    // Unadvises the connection point and lets go of the object; nothing when not connected.
    void Disconnect();
    bool Connected() const;

protected:
    TOutlookServer(const com::GUID& eventInterface, std::span<const TEventEntry> events);
    // Holds `defaultInterface` and advises its object's connection point of the event interface with this
    // sink; throws TComError when the object fires no such events or refuses the sink.
    void Advise(com::IUnknown* defaultInterface);
    // The default interface held, as advised.
    com::IUnknown* Server() const { return FServer.Get(); }

private:
    friend class TEventSink;
    // An event from the mail client, through the sink object.
    com::HRESULT Invoke(com::DISPID dispId, const com::DISPPARAMS* params);

    com::GUID FEventInterface;
    std::span<const TEventEntry> FEvents;
    com::TComPtr<com::IUnknown> FServer;
    com::TComPtr<TEventSink> FSink;
    com::TComPtr<com::IConnectionPoint> FConnectionPoint;
    uint32_t FCookie = 0;
};

// A sink on an object whose default interface is `TDefault`.
template <class TDefault>
class TOutlookServerOf : public TOutlookServer {
public:
    // Takes `server`'s default interface and advises its events. Throws TComError when the object lacks
    // either; a sink connected before is disconnected first.
    void ConnectTo(com::IUnknown* server) {
        Disconnect();
        com::TComPtr<TDefault> defaultInterface = com::QueryOrThrow<TDefault>(server);
        Advise(static_cast<com::IUnknown*>(defaultInterface.Get()));
    }
    // The object's default interface; null when not connected.
    TDefault* DefaultInterface() const { return static_cast<TDefault*>(Server()); }

protected:
    using TOutlookServer::TOutlookServer;
    ~TOutlookServerOf() override = default;
};

// The mail client itself.
class TOutlookApplication : public TOutlookServerOf<om::Application> {
public:
    static constexpr com::GUID ClassId = com::MakeGuid("{0006F03A-0000-0000-C000-000000000046}");
    TOutlookApplication();

    std::function<void(TOutlookApplication& sender, com::IDispatch* item, VARIANT_BOOL& cancel)> OnItemSend;
    std::function<void(TOutlookApplication& sender)> OnNewMail;
    std::function<void(TOutlookApplication& sender, com::IDispatch* item)> OnReminder;
    std::function<void(TOutlookApplication& sender, om::PropertyPages* pages)> OnOptionsPagesAdd;
    std::function<void(TOutlookApplication& sender)> OnQuit;
    std::function<void(TOutlookApplication& sender)> OnStartup;
};

class TOutlookExplorers : public TOutlookServerOf<om::Explorers> {
public:
    static constexpr com::GUID ClassId = com::MakeGuid("{00063053-0000-0000-C000-000000000046}");
    TOutlookExplorers();

    std::function<void(TOutlookExplorers& sender, om::Explorer* explorer)> OnNewExplorer;
};

class TOutlookExplorer : public TOutlookServerOf<om::Explorer> {
public:
    static constexpr com::GUID ClassId = com::MakeGuid("{00063050-0000-0000-C000-000000000046}");
    TOutlookExplorer();

    std::function<void(TOutlookExplorer& sender)> OnActivate;
    std::function<void(TOutlookExplorer& sender)> OnFolderSwitch;
    std::function<void(TOutlookExplorer& sender, com::IDispatch* newFolder, VARIANT_BOOL& cancel)> OnBeforeFolderSwitch;
    std::function<void(TOutlookExplorer& sender)> OnViewSwitch;
    std::function<void(TOutlookExplorer& sender, com::IDispatch* newView, VARIANT_BOOL& cancel)> OnBeforeViewSwitch;
    std::function<void(TOutlookExplorer& sender)> OnDeactivate;
    std::function<void(TOutlookExplorer& sender)> OnSelectionChange;
    std::function<void(TOutlookExplorer& sender)> OnClose;
};

class TOutlookInspectors : public TOutlookServerOf<om::Inspectors> {
public:
    static constexpr com::GUID ClassId = com::MakeGuid("{00063054-0000-0000-C000-000000000046}");
    TOutlookInspectors();

    std::function<void(TOutlookInspectors& sender, om::Inspector* inspector)> OnNewInspector;
};

class TOutlookInspector : public TOutlookServerOf<om::Inspector> {
public:
    static constexpr com::GUID ClassId = com::MakeGuid("{00063058-0000-0000-C000-000000000046}");
    TOutlookInspector();

    std::function<void(TOutlookInspector& sender)> OnActivate;
    std::function<void(TOutlookInspector& sender)> OnDeactivate;
    std::function<void(TOutlookInspector& sender)> OnClose;
};

class TOutlookItems : public TOutlookServerOf<om::Items> {
public:
    static constexpr com::GUID ClassId = com::MakeGuid("{00063052-0000-0000-C000-000000000046}");
    TOutlookItems();

    std::function<void(TOutlookItems& sender, com::IDispatch* item)> OnItemAdd;
    std::function<void(TOutlookItems& sender, com::IDispatch* item)> OnItemChange;
    std::function<void(TOutlookItems& sender)> OnItemRemove;
};

class TOutlookCommandBarButton : public TOutlookServerOf<om::CommandBarButton> {
public:
    static constexpr com::GUID ClassId = com::MakeGuid("{55F88891-7708-11D1-ACEB-006008961DA5}");
    TOutlookCommandBarButton();

    std::function<void(TOutlookCommandBarButton& sender, om::CommandBarButton* control, VARIANT_BOOL& cancelDefault)>
        OnClick;
};

}  // namespace outlook
