#pragma once
// The add-in's type library TessaryOutlook 1.0 as data compiled into the library: the two controls'
// dispatch and event interfaces, their coclasses and enumerations, and ITessary with the coclass Tessary.
// DllRegisterServer writes it into the registry under its GUID (Registration.h).
//
// Thread-safety: constant data.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "outlook/com/Com.h"

namespace outlook {

enum class TTypeKind { DualInterface, DispInterface, Interface, CoClass, Enumeration };

// One member: of an interface a property or method with its DISPID, and in Text its accessors and type
// ("get put VARIANT_BOOL") or its parameters; of an event interface an event with its DISPID and
// parameters; of an enumeration a name with its value in Id; of a coclass an interface it implements, with
// its flags in Text ("default", "default source") and no Id.
struct TTypeMember {
    std::string_view Name;
    int32_t Id;
    std::string_view Text;
};

struct TTypeInfo {
    TTypeKind Kind;
    std::string_view Name;
    std::optional<com::GUID> Guid;  // none for an enumeration
    std::string_view HelpString;
    std::string_view Base;  // the interface an interface derives from; empty for the others
    std::span<const TTypeMember> Members;
};

struct TTypeLibrary {
    com::GUID Guid;
    std::string_view Name;
    uint16_t MajorVersion;
    uint16_t MinorVersion;
    uint32_t Lcid;
    std::string_view HelpString;
    std::span<const TTypeInfo> Entries;
};

// TessaryOutlook: the entries in the library's order.
const TTypeLibrary& TessaryTypeLibrary();

// The kind as the registry names it: "dispinterface dual", "dispinterface", "interface", "coclass", "enum".
std::string_view TypeKindName(TTypeKind kind);

}  // namespace outlook
