#pragma once
// The add-in's ActiveX form controls: a Qt form (TActiveForm) behind a COM object that a container (the mail
// client's options dialog) makes through the library's class factory. The object gives
//
//   - PropertyPage: GetPageInfo, GetDirty and Apply, as the options dialog asks them of its pages;
//   - the form's dual dispatch interface (IfrmTessaryOptions, IFrmTessaryLocalFilters): Invoke by DISPID reads a
//     property of the form when called without arguments (the value in `result`) and writes it when called with
//     one; the members, their types and which are read-only are those of the type library (TypeLibrary.h);
//   - IOleWindow: the form's native window, which a container in this process finds with QWidget::find and
//     puts where it shows the page;
//   - a connection point of the form's event interface, through which the form's events reach the sinks the
//     container advised: activate, click, create, double click, destroy, deactivate, key press (the key by
//     reference, read back after the sinks) and paint.
//
// The form is made when the container first needs it (its window, or a property), so that a container that
// advises its sink right after making the object, as containers do, receives the form's create event too.
// The object owns the form: releasing the object destroys the form, wherever the container has put it. A
// form destroyed by its container's windows first is made anew when it is needed again.
//
// Thread-safety: apartment-threaded, on the thread of the Qt application, like all of the add-in.

#include <QFrame>
#include <cstdint>
#include <functional>

#include "outlook/com/Automation.h"

namespace outlook {

// The events of a form at its container, by their DISPID in the form's event interface.
struct TActiveFormEvents {
    static constexpr com::DISPID OnActivate = 1;
    static constexpr com::DISPID OnClick = 2;
    static constexpr com::DISPID OnCreate = 3;
    static constexpr com::DISPID OnDblClick = 5;
    static constexpr com::DISPID OnDestroy = 6;
    static constexpr com::DISPID OnDeactivate = 7;
    static constexpr com::DISPID OnKeyPress = 11;  // Key: a 16-bit character code by reference
    static constexpr com::DISPID OnPaint = 16;
};

// TxActiveFormBorderStyle.
enum TxActiveFormBorderStyle : int32_t { afbNone = 0, afbSingle = 1, afbSunken = 2, afbRaised = 3 };
// TxPrintScale.
enum TxPrintScale : int32_t { poNone = 0, poProportional = 1, poPrintToFit = 2 };
// TxHelpType.
enum TxHelpType : int32_t { htKeyword = 0, htContext = 1 };

// A form as an ActiveX control shows it. Besides what Qt keeps (caption, font, enabled, visible), it keeps the
// form properties of the dispatch interface that Qt has no counterpart for; those with a visible meaning here
// (the border, the background colour, the cursor, the key preview) take effect. Its events go to the handler
// that the control sets. Main thread only.
class TActiveForm : public QFrame {
    Q_OBJECT
public:
    // An event of the form for the container; `key` is the key of OnKeyPress, null for the others.
    using TEventHandler = std::function<void(com::DISPID event, int16_t* key)>;

    explicit TActiveForm(QWidget* parent = nullptr);
    // Raises OnDestroy.
    ~TActiveForm() override;

    // The form's create handler, run once right after the form is made; then OnCreate is raised.
    virtual void FormCreate() {}
    void SetEventHandler(TEventHandler handler);
    // Raises `event` at the container; a key press gives back the key as the container leaves it.
    void Raise(com::DISPID event, int16_t* key = nullptr);

    // OLE_COLOR: 0x00BBGGRR, or a system colour (high bit set), which shows as the style's own ground.
    uint32_t Color() const { return FColor; }
    void SetColor(uint32_t color);
    TxActiveFormBorderStyle AxBorderStyle() const { return FAxBorderStyle; }
    void SetAxBorderStyle(int32_t style);
    // A TCursor code (0 the default, -2 the arrow, -4 the text beam, -21 the hand, ...); a code without a
    // shape here is kept and shows the default cursor.
    int16_t CursorCode() const { return FCursor; }
    void SetCursorCode(int16_t code);
    // A character typed while the focus is on the form itself raises OnKeyPress; with KeyPreview so does one
    // typed in any of its controls, before the control gets it: a key the container sets to 0 never reaches
    // the control, another key reaches it instead of the one typed.
    bool KeyPreview() const { return FKeyPreview; }
    void SetKeyPreview(bool preview);
    // The focus is inside the form.
    bool Active() const;

    // Kept as the container sets them; nothing here depends on them.
    bool AutoScroll = false;
    bool AutoSize = false;
    bool Scaled = true;
    bool DropTarget = false;
    bool DoubleBuffered = false;
    TxPrintScale PrintScale = poProportional;
    TxHelpType HelpType = htContext;
    int32_t PixelsPerInch;
    QString HelpFile;
    QString HelpKeyword;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    // The key presses of the application, for OnKeyPress.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // OnActivate when the focus enters the form, OnDeactivate when it leaves.
    void FocusChanged(QWidget* old, QWidget* now);
    // A mouse event on the form itself, not on one of its controls.
    bool OnFormItself(const QMouseEvent& event) const;

    TEventHandler FOnEvent;
    uint32_t FColor;
    TxActiveFormBorderStyle FAxBorderStyle = afbSingle;
    int16_t FCursor = 0;
    bool FKeyPreview = false;
    // Set while the key preview hands a changed key to a control, which must not be previewed again.
    bool FForwarding = false;
};

// One control class: its dispatch and event interfaces and the form it shows.
struct TActiveFormClass {
    com::GUID DispatchInterface;
    com::GUID EventInterface;
    TActiveForm* (*MakeForm)();
};

// A new control of `formClass` (which must outlive it), its form not made yet.
com::TComPtr<com::IUnknown> CreateActiveFormControl(const TActiveFormClass& formClass);

}  // namespace outlook
