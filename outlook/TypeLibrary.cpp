/*
 * Holds the TessaryOutlook type library as constant tables compiled into the library, with no code
 * run to build it. Each entry of kEntries points through a span at a member table. The two
 * controls share one property table and one event table, and each coclass names its default
 * dispatch interface and its default source interface. TessaryTypeLibrary hands out the whole
 * library, and TypeKindName gives the registry's word for each entry kind.
 */
#include "outlook/TypeLibrary.h"

#include "outlook/TessaryOutlookApi.h"

namespace outlook {

namespace {

using com::MakeGuid;

// The properties of both controls' dispatch interfaces, in slot order.
constexpr TTypeMember kFormProperties[] = {
    {"Visible", 1, "get put VARIANT_BOOL"},
    {"AutoScroll", 2, "get put VARIANT_BOOL"},
    {"AutoSize", 3, "get put VARIANT_BOOL"},
    {"AxBorderStyle", 4, "get put TxActiveFormBorderStyle"},
    {"Caption", -518, "get put BSTR"},
    {"Color", -501, "get put OLE_COLOR"},
    {"Font", -512, "get put putref IFontDisp*"},
    {"KeyPreview", 5, "get put VARIANT_BOOL"},
    {"PixelsPerInch", 6, "get put int"},
    {"PrintScale", 7, "get put TxPrintScale"},
    {"Scaled", 8, "get put VARIANT_BOOL"},
    {"Active", 9, "get VARIANT_BOOL"},
    {"DropTarget", 10, "get put VARIANT_BOOL"},
    {"HelpFile", 11, "get put BSTR"},
    {"DoubleBuffered", 12, "get put VARIANT_BOOL"},
    {"AlignDisabled", 13, "get VARIANT_BOOL"},
    {"VisibleDockClientCount", 14, "get int"},
    {"Enabled", -514, "get put VARIANT_BOOL"},
    {"Cursor", 15, "get put short"},
    {"HelpType", 16, "get put TxHelpType"},
    {"HelpKeyword", 17, "get put BSTR"},
};

// The events of both controls' event interfaces.
constexpr TTypeMember kFormEvents[] = {
    {"OnActivate", 1, ""},
    {"OnClick", 2, ""},
    {"OnCreate", 3, ""},
    {"OnDblClick", 5, ""},
    {"OnDestroy", 6, ""},
    {"OnDeactivate", 7, ""},
    {"OnKeyPress", 11, "short* Key"},
    {"OnPaint", 16, ""},
};

// Coclass members carry no Id, so it is 0. Text holds the flags: the dispatch interface is the
// default, and the events interface is the default source, the one the connection point fires.
constexpr TTypeMember kOptionsCoClass[] = {
    {"IfrmTessaryOptions", 0, "default"},
    {"IfrmTessaryOptionsEvents", 0, "default source"},
};
// Enumeration members keep their value in Id. Their names are the types that kFormProperties
// writes in Text, so renaming an enumeration means changing those texts as well.
constexpr TTypeMember kBorderStyles[] = {
    {"afbNone", 0, ""}, {"afbSingle", 1, ""}, {"afbSunken", 2, ""}, {"afbRaised", 3, ""}};
constexpr TTypeMember kPrintScales[] = {{"poNone", 0, ""}, {"poProportional", 1, ""}, {"poPrintToFit", 2, ""}};
constexpr TTypeMember kMouseButtons[] = {{"mbLeft", 0, ""}, {"mbRight", 1, ""}, {"mbMiddle", 2, ""}};
constexpr TTypeMember kHelpTypes[] = {{"htKeyword", 0, ""}, {"htContext", 1, ""}};
// Tessary implements only ITessary. ITessary has no members, so its own entry below has an empty
// span.
constexpr TTypeMember kTessaryCoClass[] = {{"ITessary", 0, "default"}};
constexpr TTypeMember kLocalFiltersCoClass[] = {
    {"IFrmTessaryLocalFilters", 0, "default"},
    {"IFrmTessaryLocalFiltersEvents", 0, "default source"},
};

// Entries are written as Types\NN keys in this order, so moving one changes every later number.
// The dispatch and event GUIDs are literals that must stay equal to the constants in
// TessaryOutlookApi.h. Both dual interfaces share kFormProperties and kFormEvents, so a property
// added there appears on both controls. Enumerations have no GUID, hence std::nullopt.
constexpr TTypeInfo kEntries[] = {
    {TTypeKind::DualInterface, "IfrmTessaryOptions", MakeGuid("{488F6920-F222-4ADF-BF1B-34A20A5CFD0D}"),
     "Dispatch interface for frmTessaryOptions Control", "IDispatch", kFormProperties},
    {TTypeKind::DispInterface, "IfrmTessaryOptionsEvents", MakeGuid("{DDE74DC2-9493-4A84-ACDC-DEBF1924B2B8}"),
     "Events interface for frmTessaryOptions Control", "", kFormEvents},
    {TTypeKind::CoClass, "frmTessaryOptions", kFrmTessaryOptionsClassId, "frmTessaryOptions Control", "",
     kOptionsCoClass},
    {TTypeKind::Enumeration, "TxActiveFormBorderStyle", std::nullopt, "", "", kBorderStyles},
    {TTypeKind::Enumeration, "TxPrintScale", std::nullopt, "", "", kPrintScales},
    {TTypeKind::Enumeration, "TxMouseButton", std::nullopt, "", "", kMouseButtons},
    {TTypeKind::Enumeration, "TxHelpType", std::nullopt, "", "", kHelpTypes},
    {TTypeKind::Interface, "ITessary", ITessary::IID, "Interface for Tessary Object", "IUnknown", {}},
    {TTypeKind::CoClass, "Tessary", kTessaryClassId, "Tessary", "", kTessaryCoClass},
    {TTypeKind::DualInterface, "IFrmTessaryLocalFilters", MakeGuid("{F83BB1DD-496E-472B-9434-D20A341B99AB}"),
     "Dispatch interface for FrmTessaryLocalFilters Control", "IDispatch", kFormProperties},
    {TTypeKind::DispInterface, "IFrmTessaryLocalFiltersEvents", MakeGuid("{A8D0411B-78EA-49AE-B6FE-1D81BA396DE3}"),
     "Events interface for FrmTessaryLocalFilters Control", "", kFormEvents},
    {TTypeKind::CoClass, "FrmTessaryLocalFilters", kFrmTessaryLocalFiltersClassId, "FrmTessaryLocalFilters Control", "",
     kLocalFiltersCoClass},
};

// English (United States).
constexpr uint32_t kTypeLibraryLcid = 0x409;

// MajorVersion 1 and MinorVersion 0 make the "1.0" key under TypeLib\{GUID}. Lcid 0x409 makes its
// 409 subkey.
constexpr TTypeLibrary kTypeLibrary{
    kTypeLibraryId, kTypeLibraryName, 1, 0, kTypeLibraryLcid, "TessaryOutlook Library", kEntries,
};

}  // namespace

// Returns a reference to namespace-scope constexpr data, which stays valid as long as the library
// is loaded.
const TTypeLibrary& TessaryTypeLibrary() { return kTypeLibrary; }

std::string_view TypeKindName(TTypeKind kind) {
    switch (kind) {
        case TTypeKind::DualInterface:
            return "dispinterface dual";
        case TTypeKind::DispInterface:
            return "dispinterface";
        case TTypeKind::Interface:
            return "interface";
        case TTypeKind::CoClass:
            return "coclass";
        case TTypeKind::Enumeration:
            return "enum";
    }
    // The switch covers every enumerator, so this is reached only for a value outside TTypeKind,
    // and it gives an empty view.
    return {};
}

}  // namespace outlook
