#include "outlook/ActiveForm.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QStyle>
#include <string_view>

#include "outlook/TypeLibrary.h"
#include "outlook/com/ComObject.h"
#include "outlook/com/ConnectionPoint.h"
#include "outlook/model/OutlookModel.h"

namespace outlook {

namespace {

using com::DISPID;
using com::HRESULT;
using com::TComError;
using com::VARIANT;

// OLE_COLOR's flag of a system colour, and clBtnFace, a form's ground until the container sets another.
constexpr uint32_t kSystemColor = 0x80000000u;
constexpr uint32_t kButtonFace = kSystemColor | 0x0F;

// TCursor codes and the shapes they show here.
struct TCursorShape {
    int16_t Code;
    Qt::CursorShape Shape;
};
constexpr TCursorShape kCursorShapes[] = {
    {-1, Qt::BlankCursor},      {-2, Qt::ArrowCursor},   {-3, Qt::CrossCursor},      {-4, Qt::IBeamCursor},
    {-6, Qt::SizeBDiagCursor},  {-7, Qt::SizeVerCursor}, {-8, Qt::SizeFDiagCursor},  {-9, Qt::SizeHorCursor},
    {-10, Qt::UpArrowCursor},   {-11, Qt::WaitCursor},   {-12, Qt::DragMoveCursor},  {-13, Qt::ForbiddenCursor},
    {-14, Qt::SplitHCursor},    {-15, Qt::SplitVCursor}, {-16, Qt::DragCopyCursor},  {-17, Qt::BusyCursor},
    {-18, Qt::ForbiddenCursor}, {-19, Qt::BusyCursor},   {-20, Qt::WhatsThisCursor}, {-21, Qt::PointingHandCursor},
    {-22, Qt::SizeAllCursor},
};

}  // namespace

// --- The form ---------------------------------------------------------------------------------------------------

TActiveForm::TActiveForm(QWidget* parent) : QFrame(parent), PixelsPerInch(logicalDpiY()), FColor(kButtonFace) {
    SetAxBorderStyle(afbSingle);
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        connect(app, &QApplication::focusChanged, this, &TActiveForm::FocusChanged);
        // Key presses reach the form's key handling before the control that has the focus.
        app->installEventFilter(this);
    }
}

TActiveForm::~TActiveForm() {
    Raise(TActiveFormEvents::OnDestroy);
    // Hiding the widget as it goes moves the focus, which must reach nothing of this form any more.
    FOnEvent = nullptr;
    if (QCoreApplication* app = QCoreApplication::instance()) {
        disconnect(app, nullptr, this, nullptr);
        app->removeEventFilter(this);
    }
}

void TActiveForm::SetEventHandler(TEventHandler handler) { FOnEvent = std::move(handler); }

void TActiveForm::Raise(com::DISPID event, int16_t* key) {
    if (FOnEvent) FOnEvent(event, key);
}

void TActiveForm::SetColor(uint32_t color) {
    FColor = color;
    QPalette ground = palette();
    if ((color & kSystemColor) != 0) {
        ground.setColor(QPalette::Window, style()->standardPalette().color(QPalette::Window));
        setAutoFillBackground(false);
    } else {
        ground.setColor(QPalette::Window, QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF));
        setAutoFillBackground(true);
    }
    setPalette(ground);
}

void TActiveForm::SetAxBorderStyle(int32_t style) {
    switch (style) {
        case afbNone:
            setFrameStyle(QFrame::NoFrame);
            break;
        case afbSingle:
            setFrameStyle(QFrame::Box | QFrame::Plain);
            break;
        case afbSunken:
            setFrameStyle(QFrame::Panel | QFrame::Sunken);
            break;
        case afbRaised:
            setFrameStyle(QFrame::Panel | QFrame::Raised);
            break;
        default:
            throw TComError(com::E_INVALIDARG);
    }
    FAxBorderStyle = static_cast<TxActiveFormBorderStyle>(style);
}

void TActiveForm::SetCursorCode(int16_t code) {
    FCursor = code;
    unsetCursor();
    for (const TCursorShape& shape : kCursorShapes)
        if (shape.Code == code) setCursor(shape.Shape);
}

void TActiveForm::SetKeyPreview(bool preview) { FKeyPreview = preview; }

bool TActiveForm::Active() const {
    QWidget* focus = QApplication::focusWidget();
    return focus != nullptr && (focus == this || isAncestorOf(focus));
}

void TActiveForm::FocusChanged(QWidget* old, QWidget* now) {
    const bool wasInside = old != nullptr && (old == this || isAncestorOf(old));
    const bool isInside = now != nullptr && (now == this || isAncestorOf(now));
    if (!wasInside && isInside) Raise(TActiveFormEvents::OnActivate);
    if (wasInside && !isInside) Raise(TActiveFormEvents::OnDeactivate);
}

void TActiveForm::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    Raise(TActiveFormEvents::OnPaint);
}

bool TActiveForm::OnFormItself(const QMouseEvent& event) const {
    const QPoint at = event.position().toPoint();
    return event.button() == Qt::LeftButton && rect().contains(at) && childAt(at) == nullptr;
}

void TActiveForm::mouseReleaseEvent(QMouseEvent* event) {
    if (OnFormItself(*event)) Raise(TActiveFormEvents::OnClick);
    QFrame::mouseReleaseEvent(event);
}

void TActiveForm::mouseDoubleClickEvent(QMouseEvent* event) {
    if (OnFormItself(*event)) Raise(TActiveFormEvents::OnDblClick);
    QFrame::mouseDoubleClickEvent(event);
}

bool TActiveForm::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || FForwarding || !watched->isWidgetType()) return false;
    auto* target = static_cast<QWidget*>(watched);
    // Only the first delivery, to the widget with the focus: a key its control ignores travels on to the
    // control's parents and must not be raised again.
    if (target != QApplication::focusWidget()) return false;
    if (target != this && !(FKeyPreview && isAncestorOf(target))) return false;
    auto* press = static_cast<QKeyEvent*>(event);
    if (press->text().isEmpty()) return false;
    const int16_t typed = static_cast<int16_t>(press->text().at(0).unicode());
    int16_t key = typed;
    Raise(TActiveFormEvents::OnKeyPress, &key);
    if (key == typed) return false;
    // The container changed the key: 0 swallows it, another key reaches the control instead.
    if (key != 0 && target != this) {
        QKeyEvent changed(QEvent::KeyPress, Qt::Key_unknown, press->modifiers(),
                          QString(QChar(static_cast<char16_t>(key))));
        FForwarding = true;
        QCoreApplication::sendEvent(target, &changed);
        FForwarding = false;
    }
    return true;
}

namespace {

// --- The properties of the dispatch interface -----------------------------------------------------------------

VARIANT BoolValue(bool value) {
    VARIANT result;
    result.vt = com::VT_BOOL;
    result.boolVal = value ? com::VARIANT_TRUE : com::VARIANT_FALSE;
    return result;
}

VARIANT IntValue(int32_t value) {
    VARIANT result;
    result.vt = com::VT_I4;
    result.lVal = value;
    return result;
}

VARIANT ShortValue(int16_t value) {
    VARIANT result;
    result.vt = com::VT_I2;
    result.iVal = value;
    return result;
}

// A new string that the caller frees.
VARIANT TextValue(const QString& value) {
    VARIANT result;
    result.vt = com::VT_BSTR;
    result.bstrVal = com::SysAllocString(value.toStdString());
    return result;
}

bool AsBool(const VARIANT& value) { return value.boolVal != com::VARIANT_FALSE; }
QString AsText(const VARIANT& value) { return QString::fromUtf8(value.bstrVal != nullptr ? value.bstrVal : ""); }

// How one property of the form is read and written; the value written has the property's type already.
struct TFormProperty {
    DISPID Id;
    VARIANT (*Get)(TActiveForm& form);
    void (*Put)(TActiveForm& form, const VARIANT& value);  // null for a read-only property
};

// The font travels as Qt's description of it ("Sans Serif,8,-1,5,400,0,0,0,0,0,0,0,0,0,0,1").
void PutFont(TActiveForm& form, const VARIANT& value) {
    QFont font;
    if (!font.fromString(AsText(value))) throw TComError(com::E_INVALIDARG);
    form.setFont(font);
}

const TFormProperty kFormProperties[] = {
    {1, [](TActiveForm& f) { return BoolValue(!f.isHidden()); },
     [](TActiveForm& f, const VARIANT& v) { f.setVisible(AsBool(v)); }},
    {2, [](TActiveForm& f) { return BoolValue(f.AutoScroll); },
     [](TActiveForm& f, const VARIANT& v) { f.AutoScroll = AsBool(v); }},
    {3, [](TActiveForm& f) { return BoolValue(f.AutoSize); },
     [](TActiveForm& f, const VARIANT& v) { f.AutoSize = AsBool(v); }},
    {4, [](TActiveForm& f) { return IntValue(f.AxBorderStyle()); },
     [](TActiveForm& f, const VARIANT& v) { f.SetAxBorderStyle(v.lVal); }},
    {-518, [](TActiveForm& f) { return TextValue(f.windowTitle()); },
     [](TActiveForm& f, const VARIANT& v) { f.setWindowTitle(AsText(v)); }},
    {-501, [](TActiveForm& f) { return IntValue(static_cast<int32_t>(f.Color())); },
     [](TActiveForm& f, const VARIANT& v) { f.SetColor(static_cast<uint32_t>(v.lVal)); }},
    {-512, [](TActiveForm& f) { return TextValue(f.font().toString()); }, PutFont},
    {5, [](TActiveForm& f) { return BoolValue(f.KeyPreview()); },
     [](TActiveForm& f, const VARIANT& v) { f.SetKeyPreview(AsBool(v)); }},
    {6, [](TActiveForm& f) { return IntValue(f.PixelsPerInch); },
     [](TActiveForm& f, const VARIANT& v) { f.PixelsPerInch = v.lVal; }},
    {7, [](TActiveForm& f) { return IntValue(f.PrintScale); },
     [](TActiveForm& f, const VARIANT& v) {
         if (v.lVal < poNone || v.lVal > poPrintToFit) throw TComError(com::E_INVALIDARG);
         f.PrintScale = static_cast<TxPrintScale>(v.lVal);
     }},
    {8, [](TActiveForm& f) { return BoolValue(f.Scaled); },
     [](TActiveForm& f, const VARIANT& v) { f.Scaled = AsBool(v); }},
    {9, [](TActiveForm& f) { return BoolValue(f.Active()); }, nullptr},
    {10, [](TActiveForm& f) { return BoolValue(f.DropTarget); },
     [](TActiveForm& f, const VARIANT& v) { f.DropTarget = AsBool(v); }},
    {11, [](TActiveForm& f) { return TextValue(f.HelpFile); },
     [](TActiveForm& f, const VARIANT& v) { f.HelpFile = AsText(v); }},
    {12, [](TActiveForm& f) { return BoolValue(f.DoubleBuffered); },
     [](TActiveForm& f, const VARIANT& v) { f.DoubleBuffered = AsBool(v); }},
    // Qt lays out without the form's alignment switch, and the form docks nothing.
    {13, [](TActiveForm&) { return BoolValue(false); }, nullptr},
    {14, [](TActiveForm&) { return IntValue(0); }, nullptr},
    {-514, [](TActiveForm& f) { return BoolValue(f.isEnabled()); },
     [](TActiveForm& f, const VARIANT& v) { f.setEnabled(AsBool(v)); }},
    {15, [](TActiveForm& f) { return ShortValue(f.CursorCode()); },
     [](TActiveForm& f, const VARIANT& v) { f.SetCursorCode(v.iVal); }},
    {16, [](TActiveForm& f) { return IntValue(f.HelpType); },
     [](TActiveForm& f, const VARIANT& v) {
         if (v.lVal != htKeyword && v.lVal != htContext) throw TComError(com::E_INVALIDARG);
         f.HelpType = static_cast<TxHelpType>(v.lVal);
     }},
    {17, [](TActiveForm& f) { return TextValue(f.HelpKeyword); },
     [](TActiveForm& f, const VARIANT& v) { f.HelpKeyword = AsText(v); }},
};

// A member of the dispatch interface as the type library declares it: its value's type and whether it can
// be written.
struct TDeclaredProperty {
    uint16_t Type;
    bool Writable;
};

std::optional<TDeclaredProperty> DeclaredProperty(const com::GUID& dispatchInterface, DISPID id) {
    for (const TTypeInfo& entry : TessaryTypeLibrary().Entries) {
        if (entry.Guid != dispatchInterface) continue;
        for (const TTypeMember& member : entry.Members) {
            if (member.Id != id) continue;
            // "get put VARIANT_BOOL": the accessors, then the type.
            const std::string_view text = member.Text;
            const std::string_view type = text.substr(text.rfind(' ') + 1);
            uint16_t vt = com::VT_I4;  // int, OLE_COLOR and the enumerations
            if (type == "VARIANT_BOOL")
                vt = com::VT_BOOL;
            else if (type == "short")
                vt = com::VT_I2;
            else if (type == "BSTR" || type == "IFontDisp*")
                vt = com::VT_BSTR;
            return TDeclaredProperty{vt, text.find("put") != std::string_view::npos};
        }
    }
    return std::nullopt;
}

// --- The control -------------------------------------------------------------------------------------------------

class TActiveFormControl : public om::PropertyPage, public om::IOleWindow, public com::IConnectionPointContainer {
public:
    // One count for all of its interfaces, kept by TComObject.
    HRESULT QueryInterface(const com::GUID& iid, void** object) override = 0;
    uint32_t AddRef() override = 0;
    uint32_t Release() override = 0;

    explicit TActiveFormControl(const TActiveFormClass& formClass)
        : FClass(formClass), FEvents(com::MakeComObject<com::TConnectionPoint>(formClass.EventInterface)) {}

    HRESULT Invoke(DISPID id, com::DISPPARAMS* params, VARIANT* result) override {
        return com::Guarded([&] {
            std::optional<TDeclaredProperty> declared = DeclaredProperty(FClass.DispatchInterface, id);
            const TFormProperty* property = nullptr;
            for (const TFormProperty& candidate : kFormProperties)
                if (candidate.Id == id) property = &candidate;
            if (!declared || property == nullptr) throw TComError(com::DISP_E_MEMBERNOTFOUND);
            const uint32_t count = params != nullptr ? params->cArgs : 0;
            if (count == 0) {
                if (result == nullptr) throw TComError(com::E_POINTER);
                *result = property->Get(Form());
                return;
            }
            if (count > 1) throw TComError(com::DISP_E_BADPARAMCOUNT);
            if (!declared->Writable || property->Put == nullptr) throw TComError(com::DISP_E_MEMBERNOTFOUND);
            const VARIANT& value = params->rgvarg[0];
            if (value.vt != declared->Type) throw TComError(com::DISP_E_TYPEMISMATCH);
            property->Put(Form(), value);
        });
    }

    // The page has no help of its own.
    HRESULT GetPageInfo(com::BSTR*, int32_t*) override { return com::S_OK; }
    // Every change is applied as it is made: the page is never dirty and Apply has nothing left to do.
    HRESULT GetDirty(com::VARIANT_BOOL* dirty) override {
        if (dirty == nullptr) return com::E_POINTER;
        *dirty = com::VARIANT_FALSE;
        return com::S_OK;
    }
    HRESULT Apply() override { return com::S_OK; }

    HRESULT GetWindow(uintptr_t* window) override {
        if (window == nullptr) return com::E_POINTER;
        return com::Guarded([&] { *window = static_cast<uintptr_t>(Form().winId()); });
    }

    HRESULT FindConnectionPoint(const com::GUID& iid, com::IConnectionPoint** point) override {
        if (point == nullptr) return com::E_POINTER;
        *point = nullptr;
        if (iid != FEvents->EventInterface()) return com::E_NOINTERFACE;
        *point = FEvents.Get();
        FEvents->AddRef();
        return com::S_OK;
    }

protected:
    ~TActiveFormControl() { delete FForm.data(); }

    void* FindInterface(const com::GUID& iid) {
        auto* page = static_cast<om::PropertyPage*>(this);
        if (void* found = com::Offer<com::IUnknown, com::IDispatch, om::PropertyPage>(page, iid)) return found;
        // The dual interface's dispatch part is the object's one IDispatch.
        if (iid == FClass.DispatchInterface) return static_cast<com::IDispatch*>(page);
        if (void* found = com::Offer<om::IOleWindow>(this, iid)) return found;
        return com::Offer<com::IConnectionPointContainer>(this, iid);
    }

private:
    // The form, made on first use: its create handler runs, then OnCreate reaches the sinks advised by then.
    TActiveForm& Form() {
        if (FForm) return *FForm;
        FForm = FClass.MakeForm();
        // The key goes by reference: each sink finds it as the sinks before it left it. What the sinks answer
        // changes nothing for the form.
        FForm->SetEventHandler([events = FEvents](DISPID event, int16_t* key) {
            VARIANT argument;
            com::DISPPARAMS params;
            if (key != nullptr) {
                argument.vt = com::VT_BYREF | com::VT_I2;
                argument.piVal = key;
                params = {&argument, 1};
            }
            events->Fire(event, &params);
        });
        FForm->FormCreate();
        FForm->Raise(TActiveFormEvents::OnCreate);
        return *FForm;
    }

    const TActiveFormClass& FClass;
    com::TComPtr<com::TConnectionPoint> FEvents;
    // Null until made, and again once the container's windows destroyed it.
    QPointer<TActiveForm> FForm;
};

}  // namespace

com::TComPtr<com::IUnknown> CreateActiveFormControl(const TActiveFormClass& formClass) {
    com::TComPtr<TActiveFormControl> control = com::MakeComObject<TActiveFormControl>(formClass);
    return com::TComPtr<com::IUnknown>(static_cast<om::PropertyPage*>(control.Get()));
}

}  // namespace outlook
