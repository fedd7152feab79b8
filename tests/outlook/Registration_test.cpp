// DllRegisterServer and DllUnregisterServer, read back from the registry files.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "AddinFixture.h"
#include "outlook/model/Extensibility.h"
#include "platform/Paths.h"
#include "platform/Text.h"

namespace outlooktest {
namespace {

using platform::TRegValue;

// The add-in's key under the mail client's Addins key, written with its root because KeysAtOrBelow
// and KeyValues take full paths; the unregistering test puts a neighbouring add-in under the same
// key through om::kAddinsKey.
const std::string kAddinKey =
    "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Office\\Outlook\\Addins\\TessaryOutlook.Tessary";
// The version 1.0 key of the type library under the classes root; the tests read Types\NN,
// 409\linux and FLAGS beneath it.
const std::string kTypeLibKey = ClassesKey("TypeLib\\{D711B194-474C-4FD7-BEA3-E372BF461F46}\\1.0");

// The value `name` of `values` ("" for the default value); fails the test when it is missing.
TRegValue Value(const std::vector<TRegValue>& values, const std::string& name) {
    // Names are matched without regard to case, so "guid" would find "GUID"; when two values share
    // a name, the first one wins.
    for (const TRegValue& value : values)
        if (platform::EqualsNoCase(value.Name, name)) return value;
    // ADD_FAILURE does not stop the test, so a default-constructed value comes back and the
    // caller's own EXPECT still runs and reports its mismatch.
    ADD_FAILURE() << "no value \"" << name << "\"";
    return {};
}

// Reads the default value of `key`; a key without one fails the test through Value.
std::string DefaultOf(const std::string& key) { return Value(KeyValues(key), "").Text; }

class RegistrationTest : public ::testing::Test {
protected:
    // Declared before FLibrary, so it is constructed first and destroyed after the library; each
    // test gets a new pair.
    testsupport::TTestUser FUser;
    TAddinLibrary FLibrary;
};

// A second DllRegisterServer must not add keys or values: the add-in key must stay a single key
// with no subkeys and exactly three values, so a run that appended values would break the size
// check.
TEST_F(RegistrationTest, RegisteringTwiceLeavesOneAddinsKeyWithItsThreeValues) {
    ASSERT_EQ(FLibrary.DllRegisterServer(), com::S_OK);
    ASSERT_EQ(FLibrary.DllRegisterServer(), com::S_OK);

    // The count includes the key itself, so 1 means the key exists and has no subkeys.
    EXPECT_EQ(KeysAtOrBelow(kAddinKey), 1);
    std::vector<TRegValue> values = KeyValues(kAddinKey);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(Value(values, "FriendlyName").Text, "Varnok for Outlook");
    EXPECT_EQ(Value(values, "FileName").Text, "libTessaryOutlook.so");
    TRegValue loadBehavior = Value(values, "LoadBehavior");
    // LoadBehavior must be stored as a DWORD, not as a string that holds "3".
    EXPECT_EQ(loadBehavior.Kind, TRegValue::TKind::Dword);
    EXPECT_EQ(loadBehavior.Dword, 3u);
    // Nothing else was written twice either.
    EXPECT_EQ(KeyValues(ClassesKey("CLSID\\{2E396C92-4C53-4F53-9840-D7940D1A5A01}\\InprocServer32")).size(), 2u);
}

// The values one registered class must have under its CLSID and ProgID keys.
struct TClassCase {
    const char* ClassId;
    const char* ProgId;
    const char* Description;
    const char* ToolboxBitmap;  // null: not a control
};

TEST_F(RegistrationTest, TheClassKeysNameTheLibrarysRealPath) {
    // Loaded once more through a link, the library still registers the file the link leads to.
    testsupport::TTempDir links;
    // The link lives in a temporary folder, so the library is loaded under a path that is not its
    // file's own path.
    ASSERT_EQ(symlink(TAddinLibrary::FileName().c_str(), links.File("link.so").c_str()), 0);
    auto linked = platform::TLibrary::Load(links.File("link.so"));
    ASSERT_NE(linked, nullptr);
    com::TDllRegisterServer registerServer = nullptr;
    // DllRegisterServer is taken from the copy loaded through the link, so the path it registers
    // comes from that load.
    ASSERT_TRUE(linked->Bind("DllRegisterServer", registerServer));
    ASSERT_EQ(registerServer(), com::S_OK);

    // The resolved file path, which every InprocServer32 and ToolboxBitmap32 value must name
    // instead of the link's path.
    const std::string path = TAddinLibrary::RealPath();
    ASSERT_FALSE(path.empty());
    // One class that is not a control and two controls, whose bitmap indices are "1" and "4".
    const TClassCase cases[] = {
        {"{2E396C92-4C53-4F53-9840-D7940D1A5A01}", "TessaryOutlook.Tessary", "Tessary", nullptr},
        {"{55EED373-E11E-4B1A-B35E-2520553263EF}", "TessaryOutlook.frmTessaryOptions", "frmTessaryOptions Control",
         "1"},
        {"{EC79E5C7-B080-4DE3-831F-DF06CA86287C}", "TessaryOutlook.FrmTessaryLocalFilters",
         "FrmTessaryLocalFilters Control", "4"},
    };
    for (const TClassCase& c : cases) {
        // Failures inside the loop are labelled with the ProgID of the class being checked.
        SCOPED_TRACE(c.ProgId);
        const std::string key = ClassesKey(std::string("CLSID\\") + c.ClassId);
        EXPECT_EQ(DefaultOf(key), c.Description);
        std::vector<TRegValue> server = KeyValues(key + "\\InprocServer32");
        EXPECT_EQ(Value(server, "").Text, path);
        EXPECT_EQ(Value(server, "ThreadingModel").Text, "Apartment");
        EXPECT_EQ(DefaultOf(key + "\\ProgID"), c.ProgId);
        EXPECT_EQ(DefaultOf(key + "\\TypeLib"), "{D711B194-474C-4FD7-BEA3-E372BF461F46}");
        EXPECT_EQ(DefaultOf(key + "\\Version"), "1.0");
        // The mapping has to work both ways: the ProgID key repeats the description, and its CLSID
        // subkey leads back to the class id.
        EXPECT_EQ(DefaultOf(ClassesKey(c.ProgId)), c.Description);
        EXPECT_EQ(DefaultOf(ClassesKey(std::string(c.ProgId) + "\\CLSID")), c.ClassId);
        if (c.ToolboxBitmap != nullptr) {
            // The Control key must exist with no subkeys, so the count is exactly 1.
            EXPECT_EQ(KeysAtOrBelow(key + "\\Control"), 1);
            // The value is the path, a comma and the index, for example "<real path>,4" for
            // FrmTessaryLocalFilters.
            EXPECT_EQ(DefaultOf(key + "\\ToolboxBitmap32"), path + "," + c.ToolboxBitmap);
            // The value is compared as decimal text, so 0x12000 must be stored as "73728".
            EXPECT_EQ(DefaultOf(key + "\\MiscStatus"), std::to_string(0x12000));
        } else {
            // A class that is not a control must have no Control key at all, so the count is 0.
            EXPECT_EQ(KeysAtOrBelow(key + "\\Control"), 0);
        }
    }
}

// One entry of the type library as it reads back from Types\NN.
struct TEntryCase {
    const char* Name;
    const char* Kind;
    const char* Guid;  // "" for an enumeration
    const char* HelpString;
    std::vector<std::pair<std::string, std::string>> Members;  // name, value in slot order
};

// The members shared by both form dispinterfaces. Each value is the dispid, then the accessors,
// then the type: "-518 get put BSTR" is Caption, and Active and AlignDisabled have only get. The
// order must match the slot order.
const std::vector<std::pair<std::string, std::string>> kFormProperties = {
    {"Visible", "1 get put VARIANT_BOOL"},
    {"AutoScroll", "2 get put VARIANT_BOOL"},
    {"AutoSize", "3 get put VARIANT_BOOL"},
    {"AxBorderStyle", "4 get put TxActiveFormBorderStyle"},
    {"Caption", "-518 get put BSTR"},
    {"Color", "-501 get put OLE_COLOR"},
    {"Font", "-512 get put putref IFontDisp*"},
    {"KeyPreview", "5 get put VARIANT_BOOL"},
    {"PixelsPerInch", "6 get put int"},
    {"PrintScale", "7 get put TxPrintScale"},
    {"Scaled", "8 get put VARIANT_BOOL"},
    {"Active", "9 get VARIANT_BOOL"},
    {"DropTarget", "10 get put VARIANT_BOOL"},
    {"HelpFile", "11 get put BSTR"},
    {"DoubleBuffered", "12 get put VARIANT_BOOL"},
    {"AlignDisabled", "13 get VARIANT_BOOL"},
    {"VisibleDockClientCount", "14 get int"},
    {"Enabled", "-514 get put VARIANT_BOOL"},
    {"Cursor", "15 get put short"},
    {"HelpType", "16 get put TxHelpType"},
    {"HelpKeyword", "17 get put BSTR"},
};
// The event dispids have gaps (4, 8 to 10 and 12 to 15 are not used), and only OnKeyPress lists a
// parameter. The whole vector is compared, so every gap and the order must match.
const std::vector<std::pair<std::string, std::string>> kFormEvents = {
    {"OnActivate", "1"},
    {"OnClick", "2"},
    {"OnCreate", "3"},
    {"OnDblClick", "5"},
    {"OnDestroy", "6"},
    {"OnDeactivate", "7"},
    {"OnKeyPress", "11 short* Key"},
    {"OnPaint", "16"},
};

TEST_F(RegistrationTest, TheTypeLibraryReadBackHasTheEntriesGuidsAndDispids) {
    ASSERT_EQ(FLibrary.DllRegisterServer(), com::S_OK);
    std::vector<TRegValue> library = KeyValues(kTypeLibKey);
    EXPECT_EQ(Value(library, "").Text, "TessaryOutlook Library");
    EXPECT_EQ(Value(library, "Name").Text, "TessaryOutlook");
    // The library's file goes under the locale subkey 409 and the platform subkey linux, with the
    // resolved path, as the class keys use.
    EXPECT_EQ(DefaultOf(kTypeLibKey + "\\409\\linux"), TAddinLibrary::RealPath());
    EXPECT_EQ(DefaultOf(kTypeLibKey + "\\FLAGS"), "0");

    const TEntryCase entries[] = {
        {"IfrmTessaryOptions", "dispinterface dual", "{488F6920-F222-4ADF-BF1B-34A20A5CFD0D}",
         "Dispatch interface for frmTessaryOptions Control", kFormProperties},
        {"IfrmTessaryOptionsEvents", "dispinterface", "{DDE74DC2-9493-4A84-ACDC-DEBF1924B2B8}",
         "Events interface for frmTessaryOptions Control", kFormEvents},
        {"frmTessaryOptions",
         "coclass",
         "{55EED373-E11E-4B1A-B35E-2520553263EF}",
         "frmTessaryOptions Control",
         {{"IfrmTessaryOptions", "default"}, {"IfrmTessaryOptionsEvents", "default source"}}},
        {"TxActiveFormBorderStyle",
         "enum",
         "",
         "",
         {{"afbNone", "0"}, {"afbSingle", "1"}, {"afbSunken", "2"}, {"afbRaised", "3"}}},
        {"TxPrintScale", "enum", "", "", {{"poNone", "0"}, {"poProportional", "1"}, {"poPrintToFit", "2"}}},
        {"TxMouseButton", "enum", "", "", {{"mbLeft", "0"}, {"mbRight", "1"}, {"mbMiddle", "2"}}},
        {"TxHelpType", "enum", "", "", {{"htKeyword", "0"}, {"htContext", "1"}}},
        {"ITessary", "interface", "{18CDF3F3-7E6F-4C8D-8B5E-56C3326DF642}", "Interface for Tessary Object", {}},
        {"Tessary", "coclass", "{2E396C92-4C53-4F53-9840-D7940D1A5A01}", "Tessary", {{"ITessary", "default"}}},
        {"IFrmTessaryLocalFilters", "dispinterface dual", "{F83BB1DD-496E-472B-9434-D20A341B99AB}",
         "Dispatch interface for FrmTessaryLocalFilters Control", kFormProperties},
        {"IFrmTessaryLocalFiltersEvents", "dispinterface", "{A8D0411B-78EA-49AE-B6FE-1D81BA396DE3}",
         "Events interface for FrmTessaryLocalFilters Control", kFormEvents},
        {"FrmTessaryLocalFilters",
         "coclass",
         "{EC79E5C7-B080-4DE3-831F-DF06CA86287C}",
         "FrmTessaryLocalFilters Control",
         {{"IFrmTessaryLocalFilters", "default"}, {"IFrmTessaryLocalFiltersEvents", "default source"}}},
    };
    // The number of keys is fixed at 24 for the twelve entries, so a stray subkey or a missing one
    // changes the count.
    EXPECT_EQ(KeysAtOrBelow(kTypeLibKey + "\\Types"), 2 * static_cast<int>(std::size(entries)));
    for (std::size_t i = 0; i < std::size(entries); ++i) {
        const TEntryCase& entry = entries[i];
        SCOPED_TRACE(entry.Name);
        // The padding applies only below 10: i = 0 gives "01", i = 8 gives "09", and i = 9 gives
        // "10".
        const std::string key = kTypeLibKey + "\\Types\\" + (i < 9 ? "0" : "") + std::to_string(i + 1);
        std::vector<TRegValue> values = KeyValues(key);
        EXPECT_EQ(Value(values, "").Text, entry.Name);
        EXPECT_EQ(Value(values, "Kind").Text, entry.Kind);
        EXPECT_EQ(Value(values, "GUID").Text, entry.Guid);
        EXPECT_EQ(Value(values, "HelpString").Text, entry.HelpString);
        std::vector<std::pair<std::string, std::string>> members;
        // KeyValues is read in the order it returns, so the vector comparison checks names, values
        // and slot order together.
        for (const TRegValue& member : KeyValues(key + "\\Members")) members.emplace_back(member.Name, member.Text);
        EXPECT_EQ(members, entry.Members);
    }
    // Types\08 is ITessary (index 7). TEntryCase has no field for its base, so the base is checked
    // on its own here.
    EXPECT_EQ(Value(KeyValues(kTypeLibKey + "\\Types\\08"), "Base").Text, "IUnknown");
}

TEST_F(RegistrationTest, EachProgIdIsTheLibrarysNameAPointAndTheCoclass) {
    ASSERT_EQ(FLibrary.DllRegisterServer(), com::S_OK);
    // 03, 09 and 12 are the three coclasses in the table above: frmTessaryOptions, Tessary and
    // FrmTessaryLocalFilters.
    for (const char* number : {"03", "09", "12"}) {
        const std::string coclass = DefaultOf(kTypeLibKey + "\\Types\\" + number);
        const std::string classId = Value(KeyValues(kTypeLibKey + "\\Types\\" + number), "GUID").Text;
        // The ProgID is the library name, a point and the coclass name, for example
        // "TessaryOutlook.Tessary" for Types\09.
        EXPECT_EQ(DefaultOf(ClassesKey("CLSID\\" + classId + "\\ProgID")), "TessaryOutlook." + coclass);
    }
}

TEST_F(RegistrationTest, UnregisteringRemovesWhatRegisteringWroteAndSucceedsWhenItIsAbsent) {
    // A neighbour of each kind that must stay.
    platform::TRegistry other(platform::TRootKey::LocalMachine);
    // Passing true lets OpenKey create the key; the neighbour sits under the same Addins key as
    // the add-in.
    ASSERT_TRUE(other.OpenKey(std::string(om::kAddinsKey) + "\\Other.Addin", true));
    ASSERT_TRUE(other.WriteDword("LoadBehavior", 3));
    // A second neighbour under the classes root, beside the add-in's ProgIDs, which unregistering
    // must leave in place.
    platform::TRegistry otherClass(platform::TRootKey::ClassesRoot);
    ASSERT_TRUE(otherClass.OpenKey("Other.Addin\\CLSID", true));
    ASSERT_TRUE(otherClass.WriteString("", "{00000000-0000-0000-0000-000000000001}"));

    ASSERT_EQ(FLibrary.DllRegisterServer(), com::S_OK);
    ASSERT_EQ(FLibrary.DllUnregisterServer(), com::S_OK);
    // The count must be 0 for each class, each ProgID and the type library, which means the key
    // and all its subkeys are gone.
    for (const char* key :
         {"CLSID\\{2E396C92-4C53-4F53-9840-D7940D1A5A01}", "CLSID\\{55EED373-E11E-4B1A-B35E-2520553263EF}",
          "CLSID\\{EC79E5C7-B080-4DE3-831F-DF06CA86287C}", "TessaryOutlook.Tessary", "TessaryOutlook.frmTessaryOptions",
          "TessaryOutlook.FrmTessaryLocalFilters", "TypeLib\\{D711B194-474C-4FD7-BEA3-E372BF461F46}"})
        EXPECT_EQ(KeysAtOrBelow(ClassesKey(key)), 0) << key;
    EXPECT_EQ(KeysAtOrBelow(kAddinKey), 0);
    // Each neighbour must still hold the one value written above.
    EXPECT_EQ(KeyValues("HKEY_LOCAL_MACHINE\\" + std::string(om::kAddinsKey) + "\\Other.Addin").size(), 1u);
    EXPECT_EQ(KeyValues(ClassesKey("Other.Addin\\CLSID")).size(), 1u);

    // A second DllUnregisterServer, with nothing left to remove, must still return S_OK.
    EXPECT_EQ(FLibrary.DllUnregisterServer(), com::S_OK);
    // And on a machine where nothing was ever registered.
    testsupport::TTestUser fresh;
    EXPECT_EQ(FLibrary.DllUnregisterServer(), com::S_OK);
}

TEST_F(RegistrationTest, AClassKeyThatCannotBeRemovedLeavesNeitherTheAddinsKeyNorASuccess) {
    ASSERT_EQ(FLibrary.DllRegisterServer(), com::S_OK);
    // The registry file may not grow past the size it has once the type library is gone: every rewrite that
    // still holds the type library fails, so the class keys stay, and the rewrites after it succeed.
    const std::string typeLibrary = ClassesKey("TypeLib\\{D711B194-474C-4FD7-BEA3-E372BF461F46}");
    // The local-machine registry file as registration left it, parsed in memory.
    platform::TRegFile file =
        platform::TRegFile::Parse(testsupport::ReadFile(platform::RegistryFilePath(platform::TRootKey::LocalMachine)));
    // The type library is removed only from the parsed copy; the file on disk stays as it is, and
    // only its size is used.
    ASSERT_TRUE(file.RemoveKey(typeLibrary));
    const rlim_t limit = file.Serialise().size();
    // The size limit and the signal disposition are set inside a child process, so the test
    // process keeps writing normally. The child returns 0 for the expected result, 1 for any other
    // result, and 90 when the limit cannot be set.
    const int answer = testsupport::RunInChild([&] {
        // A write past the limit then fails instead of ending the process.
        signal(SIGXFSZ, SIG_IGN);
        // The soft and the hard limit are both set to the same size, so the child cannot raise the
        // limit again.
        const rlimit size{limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &size) != 0) return 90;
        return FLibrary.DllUnregisterServer() == com::SELFREG_E_CLASS ? 0 : 1;
    });
    EXPECT_EQ(answer, 0) << "the failure is not reported with SELFREG_E_CLASS";
    // Back in the parent: a class key survives, the type library is gone, and the Addins key is
    // gone as well.
    EXPECT_GT(KeysAtOrBelow(ClassesKey("CLSID\\{2E396C92-4C53-4F53-9840-D7940D1A5A01}")), 0);
    EXPECT_EQ(KeysAtOrBelow(typeLibrary), 0);
    EXPECT_EQ(KeysAtOrBelow(kAddinKey), 0) << "the mail client would go on loading the add-in";
}

TEST_F(RegistrationTest, ARegistryThatCannotBeWrittenFailsTheRegistration) {
    // The registry folder cannot be made: a file stands where its parent folder should be. This holds for
    // every user, root included, and needs no other user's rights on the build folder.
    testsupport::TTempDir blocked;
    // A regular file named "file", so a folder cannot be made at "file/registry" beneath it.
    testsupport::WriteFile(blocked.File("file"), "not a folder");
    testsupport::TScopedEnv folder("VARNOK_REGISTRY_DIR", blocked.File("file/registry").c_str());
    // Registration must report the failure as SELFREG_E_TYPELIB and not as S_OK.
    EXPECT_EQ(FLibrary.DllRegisterServer(), com::SELFREG_E_TYPELIB);
}

}  // namespace
}  // namespace outlooktest
