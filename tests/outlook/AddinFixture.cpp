/*
 * Loads the add-in library by file name and binds its four entry points, and reads the system
 * registry file for tests that check keys. Each add-in test runs SetUp: it records the MAPI call
 * counts, sets up settings and tables with a linked engine, calls BeforeLoading, then loads and
 * registers the library and makes the mail client. TearDown destroys the client before the
 * library. The helpers write and read settings, record block rules through a briefly bound engine,
 * train the classifier and search for text it is unsure about. They also report the MAPI calls
 * made since SetUp.
 */
#include "AddinFixture.h"

#include <unistd.h>

#include <QTest>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <vector>

#include "platform/Files.h"
#include "platform/Settings.h"
#include "platform/Text.h"
#include "shared/EngineBinding.h"
#include "shared/FirstStart.h"

namespace outlooktest {

TAddinLibrary::TAddinLibrary() : FLibrary(platform::TLibrary::Load(FileName())) {
    // Load gives null when the library cannot be loaded, and throwing here fails the test during
    // SetUp.
    if (FLibrary == nullptr) throw std::runtime_error("cannot load " + FileName());
    bool bound = FLibrary->Bind("DllGetClassObject", DllGetClassObject);
    // Bind comes before && bound, so every entry point is tried even after an earlier one failed.
    // The error does not say which one is missing.
    bound = FLibrary->Bind("DllCanUnloadNow", DllCanUnloadNow) && bound;
    bound = FLibrary->Bind("DllRegisterServer", DllRegisterServer) && bound;
    bound = FLibrary->Bind("DllUnregisterServer", DllUnregisterServer) && bound;
    if (!bound) throw std::runtime_error("an entry point of the add-in is missing");
}

std::string TAddinLibrary::FileName() { return testsupport::BuildBinDir() + outlook::kAddinFileName; }

// realpath resolves links and relative parts; an empty string means the file could not be
// resolved.
std::string TAddinLibrary::RealPath() {
    char resolved[PATH_MAX];
    return realpath(FileName().c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

namespace {
// A missing registry file is parsed from empty text.
platform::TRegFile SystemRegistry() {
    return platform::TRegFile::Parse(
        platform::ReadWholeFile(platform::RegistryFilePath(platform::TRootKey::LocalMachine)).value_or(""));
}
}  // namespace

// The values of the section named key, or none when there is no such section.
std::vector<platform::TRegValue> KeyValues(const std::string& key) {
    platform::TRegFile file = SystemRegistry();
    const platform::TRegSection* section = file.FindSection(key);
    return section != nullptr ? section->Values : std::vector<platform::TRegValue>{};
}

// Counts the section named key and every section below it, without regard to case. The added "\\"
// keeps siblings out: for key "A\\B", "a\\b" and "A\\B\\C" count but "A\\BC" does not.
int KeysAtOrBelow(const std::string& key) {
    int count = 0;
    for (const platform::TRegSection& section : SystemRegistry().Sections)
        if (platform::EqualsNoCase(section.Path, key) || platform::StartsWithNoCase(section.Path, key + "\\")) ++count;
    return count;
}

std::string ClassesKey(const std::string& key) { return "HKEY_LOCAL_MACHINE\\Software\\Classes\\" + key; }

void TAddinTest::SetUp() {
    // The counts at start let MapiCalls report only this test's calls.
    FMapiAtStart = *MAPIHostCallCounts();
    shared::SetUpSettingsAndTables(FInstall.Path() + "/");
    // A failed link stops SetUp here, before the library is loaded.
    ASSERT_EQ(symlink((testsupport::BuildBinDir() + kEngineFileName).c_str(), FInstall.File(kEngineFileName).c_str()),
              0);
    // BeforeLoading runs once settings, tables and the engine link are in place but before the
    // library loads.
    BeforeLoading();
    FLibrary = std::make_unique<TAddinLibrary>();
    ASSERT_EQ(FLibrary->DllRegisterServer(), com::S_OK);
    FClient = std::make_unique<outlook::host::TMailClient>();
}

void TAddinTest::TearDown() {
    // The mail client lets go of the add-in before this test's own load of the library goes.
    FClient.reset();
    FLibrary.reset();
}

void TAddinTest::WriteSetting(std::string_view section, std::string_view name, std::string_view value) {
    ASSERT_TRUE(platform::TSettingsSection::ForWriting(section).WriteText(name, value));
}

std::optional<std::string> TAddinTest::ReadSetting(std::string_view section, std::string_view name) {
    return platform::TSettingsSection::ForReading(section).ReadText(name);
}

void TAddinTest::RecordBlockRule(const std::string& sender, const std::string& domain, const std::string& subject,
                                 uint16_t blockType) {
    // The test's own engine copy goes again at once, so that the add-in later loads one that reads the
    // settings as they are then.
    ASSERT_TRUE(shared::BindEngine());
    shared::EngineBlock(false, sender, domain, subject, blockType);
    shared::UnbindEngine();
}

// InstallDirectory is moved from the install folder, where the engine is linked, to the user's
// root.
void TAddinTest::RemoveEngine() { WriteSetting(platform::kSectionMain, "InstallDirectory", FUser.Root() + "/"); }

void TAddinTest::StartMailClient() {
    FClient->Start();
    // Exactly one add-in must be present and connected; on failure its connection value is printed
    // in hex.
    ASSERT_EQ(FClient->Addins().size(), 1u);
    ASSERT_TRUE(FClient->Addins()[0].Connected()) << std::hex << FClient->Addins()[0].Connection;
}

outlook::host::TMessage TAddinTest::Mail(const std::string& sender, const std::string& subject) {
    outlook::host::TMessage message;
    message.SenderAddress = sender;
    message.Subject = subject;
    message.DisplayTo = "User";
    message.ReceivedBy = "user@home.test";
    return message;
}

outlook::host::TMessage TAddinTest::Worded(const std::string& sender, const char* words, int serial) {
    outlook::host::TMessage message = Mail(sender, "Hello");
    std::string body;
    // Twenty lines of the words, then a serial line that makes each message's text differ.
    for (int line = 0; line < 20; ++line) body += std::string(words) + "\r\n";
    message.Body = body + "serial " + std::to_string(serial) + "\r\n";
    return message;
}

void TAddinTest::TrainClassifier() {
    // Thirty rounds: the first 20 also learn a junk message and every round learns a good one,
    // which gives 20 junk and 30 good. The serial line keeps each learned text distinct.
    for (int i = 0; i < 30; ++i) {
        const std::string serial = "\r\n\r\nserial " + std::to_string(i) + "\r\n";
        if (i < 20) {
            ASSERT_TRUE(
                shared::EngineLearnMessage("From: seller@offers.test\r\nSubject: Hello" + serial + kJunkWords, true));
        }
        ASSERT_TRUE(
            shared::EngineLearnMessage("From: colleague@work.test\r\nSubject: Hello" + serial + kGoodWords, false));
    }
}

std::optional<std::string> TAddinTest::DoubtfulWords() {
    auto words = [](const char* text) {
        std::istringstream stream(text);
        return std::vector<std::string>(std::istream_iterator<std::string>(stream), {});
    };
    const std::vector<std::string> junkWords = words(kJunkWords), goodWords = words(kGoodWords);
    // From all junk words with one good word down, until the classifier doubts: more junk words than good ones.
    for (std::size_t junk = junkWords.size(); junk > 0; --junk) {
        // good stops at half the good words; with 10 good words it goes up to 5.
        for (std::size_t good = 1; good <= goodWords.size() / 2; ++good) {
            std::string mixed;
            for (std::size_t i = 0; i < junk; ++i) mixed += junkWords[i] + " ";
            for (std::size_t i = 0; i < good; ++i) mixed += goodWords[i] + " ";
            // The text as the add-in hands it to the engine: without a transport header, the From and Subject
            // lines stand for it.
            const outlook::host::TMessage message = Worded("stranger@unknown.test", mixed.c_str(), 100);
            const std::string text =
                "From: " + *message.SenderAddress + "\r\nSubject: " + *message.Subject + "\r\n\r\n" + *message.Body;
            if (shared::EngineCheckMessage(*message.SenderAddress, "unknown.test", *message.Subject, text).Reason ==
                vrUnsure)
                return mixed;
        }
    }
    // No mix made the classifier unsure.
    return std::nullopt;
}

std::string TAddinTest::WhiteListFile() {
    // The data directory and the file name are joined as they are; a missing setting counts as
    // empty.
    return ReadSetting(platform::kSectionMain, "DataDirectory").value_or("") +
           ReadSetting(platform::kSectionMain, "WhiteList").value_or("");
}

mapi::TMapiCallCounts TAddinTest::MapiCalls() const {
    // Only the four cumulative counts are made relative to SetUp; OpenSessions and OpenBuffers are
    // kept as read, as counts of what is open now.
    mapi::TMapiCallCounts now = *MAPIHostCallCounts();
    now.Initialize -= FMapiAtStart.Initialize;
    now.Uninitialize -= FMapiAtStart.Uninitialize;
    now.GetOneProp -= FMapiAtStart.GetOneProp;
    now.FreeBuffer -= FMapiAtStart.FreeBuffer;
    return now;
}

void TAddinTest::ExpectMapiBalanced() const {
    mapi::TMapiCallCounts calls = MapiCalls();
    // Every Initialize must be matched by an Uninitialize, with no session or buffer left open.
    EXPECT_EQ(calls.Initialize, calls.Uninitialize);
    EXPECT_EQ(calls.OpenSessions, 0);
    EXPECT_EQ(calls.OpenBuffers, 0);
}

std::string TAddinTest::PlaceOf(const outlook::host::THostItem& item) {
    // "(none)" stands for an item in no folder.
    return item.Folder() != nullptr ? item.Folder()->Name() : std::string("(none)");
}

bool TAddinTest::Eventually(const std::function<bool()>& condition) {
    constexpr int kGenerousMs = 30000;
    // Waits up to 30 seconds, processing Qt events meanwhile, and returns true as soon as the
    // condition holds.
    return QTest::qWaitFor(condition, kGenerousMs);
}

void TAddinTest::UnloadAddin() {
    // The client goes first, then the library, as in TearDown. Both are null afterwards, so
    // TearDown's resets do nothing.
    FClient.reset();
    FLibrary.reset();
}

}  // namespace outlooktest
