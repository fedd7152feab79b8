/*
 * Checks the registry kept as REGEDIT4 text files in the test user's registry folder, with key and
 * value names matched without regard to case. TRegistry opens a key and then reads or writes typed
 * values in it. TRegFile parses and serialises that text on its own, and the parsing tests feed it
 * damaged files. Further tests run writers and readers in separate child processes at the same
 * time, showing that no write is lost or seen half done. A last test shows that a read-only folder
 * makes writes fail while the stored data stays readable.
 */
#include "platform/Registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/Paths.h"
#include "testsupport/TestSupport.h"

using platform::TRegFile;
using platform::TRegistry;
using platform::TRegValue;
using testsupport::ReadFile;
using testsupport::RunInChild;
using testsupport::WriteFile;

namespace {

constexpr const char* kKey = "Software\\Ombrix\\varnok\\Main";

class RegistryTest : public ::testing::Test {
protected:
    // Each test gets a fresh TTestUser whose folders hold the registry files, so no registry
    // folder exists when a test starts.
    testsupport::TTestUser FUser;
};

TEST_F(RegistryTest, WritesAndReadsTypedValuesWithoutRegardToCase) {
    TRegistry writer;
    ASSERT_TRUE(writer.OpenKey(kKey, true));
    ASSERT_TRUE(writer.WriteString("DataDirectory", "C:\\odd \"quoted\" path\\"));
    ASSERT_TRUE(writer.WriteDword("LoadBehavior", 3));
    // A name that differs only in case replaces the earlier value instead of adding a second one.
    ASSERT_TRUE(writer.WriteString("DATADIRECTORY", "/home/u/.local/share/Varnok/"));

    TRegistry reader;
    ASSERT_TRUE(reader.OpenKeyReadOnly("software\\OMBRIX\\Varnok\\main"));
    EXPECT_EQ(reader.ReadString("datadirectory"), "/home/u/.local/share/Varnok/");
    EXPECT_EQ(reader.ReadDword("loadbehavior"), 3u);
    // A value of another type does not read as a string, nor the other way round.
    EXPECT_FALSE(reader.ReadString("LoadBehavior"));
    EXPECT_FALSE(reader.ReadDword("DataDirectory"));
    EXPECT_FALSE(reader.ReadString("Missing"));

    // The name keeps the spelling it was first written with; the file is REGEDIT4 text.
    std::string text = ReadFile(FUser.UserRegFile());
    // rfind from position 0 checks that the header opens the file, and that lines end in CR LF.
    EXPECT_EQ(text.rfind("REGEDIT4\r\n", 0), 0u);
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Ombrix\\varnok\\Main]\r\n"), std::string::npos);
    EXPECT_NE(text.find("\"DataDirectory\"=\"/home/u/.local/share/Varnok/\"\r\n"), std::string::npos);
    EXPECT_NE(text.find("\"LoadBehavior\"=dword:00000003\r\n"), std::string::npos);
}

TEST_F(RegistryTest, EscapedTextsSurviveARoundTrip) {
    const std::string tricky = "back\\slash \"quote\" line\nbreak\rreturn \x7f\xe9 end";
    TRegistry writer;
    ASSERT_TRUE(writer.OpenKey(kKey, true));
    // The quotes in the name, and the backslash, quotes, line breaks and high bytes in the value,
    // must be escaped on writing and restored on reading.
    ASSERT_TRUE(writer.WriteString("Tricky \"name\"", tricky));
    TRegistry reader;
    ASSERT_TRUE(reader.OpenKeyReadOnly(kKey));
    EXPECT_EQ(reader.ReadString("tricky \"NAME\""), tricky);
}

TEST_F(RegistryTest, ReadersNeverCreateAnything) {
    TRegistry reader;
    EXPECT_FALSE(reader.OpenKeyReadOnly(kKey));
    // With create set to false, OpenKey only opens a key that already exists.
    EXPECT_FALSE(reader.OpenKey(kKey, false));
    EXPECT_FALSE(reader.KeyExists(kKey));
    // Without an open key, a write fails.
    EXPECT_FALSE(reader.WriteString("X", "y"));
    struct stat info {};
    EXPECT_NE(stat(FUser.RegistryDir().c_str(), &info), 0) << "the registry folder was made by a reader";
}

TEST_F(RegistryTest, AKeyWithOnlySubkeysExistsAndDeleteKeyRemovesTheSubtree) {
    TRegistry writer;
    ASSERT_TRUE(writer.OpenKey("Software\\Ombrix\\varnok\\Pop3", true));
    ASSERT_TRUE(writer.WriteString("HandleSpam", "2"));
    ASSERT_TRUE(writer.OpenKey("Software\\Other", true));
    ASSERT_TRUE(writer.WriteString("Keep", "me"));

    TRegistry reader;
    // The varnok key holds only the Pop3 subkey and no values of its own, yet it still counts as
    // existing and can be opened.
    EXPECT_TRUE(reader.KeyExists("Software\\Ombrix\\varnok"));
    EXPECT_TRUE(reader.OpenKeyReadOnly("Software\\Ombrix\\varnok"));
    // The delete matches without regard to case and takes the whole subtree, leaving
    // Software\Other in place. A second delete fails because nothing is left to remove.
    EXPECT_TRUE(writer.DeleteKey("SOFTWARE\\ombrix"));
    EXPECT_FALSE(reader.KeyExists("Software\\Ombrix\\varnok\\Pop3"));
    EXPECT_FALSE(writer.DeleteKey("Software\\Ombrix"));
    ASSERT_TRUE(reader.OpenKeyReadOnly("Software\\Other"));
    EXPECT_EQ(reader.ReadString("Keep"), "me");
}

TEST_F(RegistryTest, MachineRootsLiveInTheirOwnFile) {
    // ClassesRoot keys are stored under Software\Classes of LocalMachine in system.reg, not in the
    // user's file.
    TRegistry classes(platform::TRootKey::ClassesRoot);
    ASSERT_TRUE(classes.OpenKey("TessaryOutlook.Addin", true));
    // The empty name is the key's default value, which the file writes as @.
    ASSERT_TRUE(classes.WriteString("", "Varnok"));
    TRegistry machine(platform::TRootKey::LocalMachine);
    ASSERT_TRUE(machine.OpenKeyReadOnly("Software\\Classes\\TessaryOutlook.Addin"));
    EXPECT_EQ(machine.ReadString(""), "Varnok");
    EXPECT_NE(ReadFile(FUser.RegistryDir() + "/system.reg").find("@=\"Varnok\""), std::string::npos);
    // A default TRegistry opens the current user's root, which does not see machine keys.
    EXPECT_FALSE(TRegistry().KeyExists("Software\\Classes\\TessaryOutlook.Addin"));
}

TEST(RegFileParse, DamagedFilesKeepTheirReadableValues) {
    // A line of 1 MiB, used in one case both bare and after an opening quote.
    const std::string longLine(1 << 20, 'x');
    struct TCase {
        const char* Label;
        std::string Text;
    } cases[] = {
        {"garbage lines",
         "REGEDIT4\n\ngarbage\n[HKEY_CURRENT_USER\\K]\n\x01\x02 noise\n\"A\"=\"1\"\n=\"x\"\n"
         "\"B\"=dword:zz\n\"C\"=dword:0000000a\n"},
        {"unterminated quote",
         "REGEDIT4\r\n[HKEY_CURRENT_USER\\K]\r\n\"Broken\"=\"no end\r\n\"A\"=\"1\"\r\n"
         "\"C\"=dword:0000000a\r\n"},
        {"1 MB line",
         "REGEDIT4\n[HKEY_CURRENT_USER\\K]\n\"A\"=\"1\"\n" + longLine + "\n\"" + longLine + "\n\"C\"=dword:0000000a\n"},
        {"values before any key, no header",
         "\"Orphan\"=\"1\"\n[HKEY_CURRENT_USER\\K]\n\"A\"=\"1\"\n"
         "\"C\"=dword:0000000A"},
    };
    // Each case mixes unreadable lines with good ones. Only A and C must survive, with C read as
    // the number 10 whether its hex is upper or lower case.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        TRegFile file = TRegFile::Parse(c.Text);
        // FindSection matches the section name without regard to case.
        const platform::TRegSection* section = file.FindSection("hkey_current_user\\k");
        ASSERT_NE(section, nullptr);
        ASSERT_EQ(section->Values.size(), 2u);
        EXPECT_EQ(section->Values[0].Name, "A");
        EXPECT_EQ(section->Values[0].Text, "1");
        EXPECT_EQ(section->Values[1].Kind, TRegValue::TKind::Dword);
        EXPECT_EQ(section->Values[1].Dword, 10u);
    }
}

TEST(RegFileParse, OtherValueTypesAreKeptAsWritten) {
    // A trailing backslash continues the hex value on the next line, and the parser joins the
    // pieces into hex:01,02,03.
    std::string text = "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\K]\r\n\"Bin\"=hex:01,02,\\\r\n  03\r\n\"S\"=\"x\"\r\n";
    TRegFile file = TRegFile::Parse(text);
    // Parsing the serialised text again shows that the joined value is written back in a form that
    // reads the same.
    TRegFile again = TRegFile::Parse(file.Serialise());
    const platform::TRegSection* section = again.FindSection("HKEY_CURRENT_USER\\K");
    ASSERT_NE(section, nullptr);
    ASSERT_EQ(section->Values.size(), 2u);
    EXPECT_EQ(section->Values[0].Kind, TRegValue::TKind::Other);
    EXPECT_EQ(section->Values[0].Text, "hex:01,02,03");
}

TEST_F(RegistryTest, DamagedUserFileIsReadAndRepairedByTheNextWrite) {
    platform::MakeDirectories(FUser.RegistryDir());
    // The file holds a good value, then a value whose quote never closes, followed by a 1 MiB line
    // of # signs.
    WriteFile(FUser.UserRegFile(), "REGEDIT4\n[HKEY_CURRENT_USER\\" + std::string(kKey) +
                                       "]\n\"Good\"=\"yes\"\n\"Bad\"=\"open\n" + std::string(1 << 20, '#') + "\n");
    TRegistry key;
    ASSERT_TRUE(key.OpenKey(kKey, true));
    EXPECT_EQ(key.ReadString("Good"), "yes");
    ASSERT_TRUE(key.WriteString("New", "1"));
    // The write rewrites the file from what could be parsed, so the unreadable lines go and the
    // file shrinks to under 1000 bytes.
    EXPECT_LT(ReadFile(FUser.UserRegFile()).size(), 1000u);
    TRegistry reader;
    ASSERT_TRUE(reader.OpenKeyReadOnly(kKey));
    EXPECT_EQ(reader.ReadString("Good"), "yes");
    EXPECT_EQ(reader.ReadString("New"), "1");
}

TEST_F(RegistryTest, TwoProcessesWritingTheSameKeyLoseNothing) {
    // Each write opens the key afresh, so it must build on the other process's earlier writes. A
    // write made from a stale copy would drop the other process's values.
    constexpr int kWrites = 60;
    auto writer = [](const char* prefix) {
        return [prefix] {
            for (int i = 0; i < kWrites; ++i) {
                TRegistry key;
                if (!key.OpenKey(kKey, true)) return 1;
                if (!key.WriteString(std::string(prefix) + std::to_string(i), std::to_string(i))) return 2;
            }
            return 0;
        };
    };
    int statusA = -1;
    // One child is started from a thread and the other from the main thread, so both processes
    // write at the same time.
    std::thread a([&] { statusA = RunInChild(writer("A")); });
    int statusB = RunInChild(writer("B"));
    a.join();
    ASSERT_EQ(statusA, 0);
    ASSERT_EQ(statusB, 0);
    TRegistry reader;
    ASSERT_TRUE(reader.OpenKeyReadOnly(kKey));
    for (int i = 0; i < kWrites; ++i) {
        EXPECT_EQ(reader.ReadString("A" + std::to_string(i)), std::to_string(i));
        EXPECT_EQ(reader.ReadString("B" + std::to_string(i)), std::to_string(i));
    }
}

TEST_F(RegistryTest, AReaderDuringWritesSeesTheOldOrTheNewFileNeverATornOne) {
    // The values are large, so each write takes long enough for the reader to overlap it. Any mix
    // of the two values matches neither of them.
    const std::string oldValue(200000, 'o');
    const std::string newValue(300000, 'n');
    {
        TRegistry key;
        ASSERT_TRUE(key.OpenKey(kKey, true));
        ASSERT_TRUE(key.WriteString("Big", oldValue));
    }
    int writer = -1;
    std::thread writing([&] {
        writer = RunInChild([&] {
            TRegistry key;
            if (!key.OpenKey(kKey, true)) return 1;
            // The writes alternate between the two values: even i writes newValue and odd i writes
            // oldValue.
            for (int i = 0; i < 40; ++i)
                if (!key.WriteString("Big", i % 2 ? oldValue : newValue)) return 2;
            return 0;
        });
    });
    int reader = RunInChild([&] {
        for (int i = 0; i < 400; ++i) {
            TRegistry key;
            if (!key.OpenKeyReadOnly(kKey)) return 3;
            auto value = key.ReadString("Big");
            // A missing value, or any text other than one of the two whole values, means the
            // reader saw a partly written file.
            if (!value || (*value != oldValue && *value != newValue)) return 4;
        }
        return 0;
    });
    writing.join();
    EXPECT_EQ(writer, 0);
    EXPECT_EQ(reader, 0);
}

TEST_F(RegistryTest, AReadOnlyFolderMakesWritesFailSilently) {
    {
        TRegistry key;
        ASSERT_TRUE(key.OpenKey(kKey, true));
        ASSERT_TRUE(key.WriteString("Kept", "1"));
    }
    // The folder and the file lose their write rights but keep read rights for every user, and the
    // root can be entered. The child, run with the second argument true, can then read the
    // registry but not change it.
    ASSERT_EQ(chmod(FUser.RegistryDir().c_str(), 0555), 0);
    ASSERT_EQ(chmod(FUser.UserRegFile().c_str(), 0444), 0);
    ASSERT_EQ(chmod(FUser.Root().c_str(), 0755), 0);
    int status = RunInChild(
        [&] {
            TRegistry key;
            if (!key.OpenKeyReadOnly(kKey)) return 1;
            if (key.ReadString("Kept") != "1") return 2;
            if (!key.OpenKey(kKey, true)) return 3;  // the key exists: opening it writes nothing
            if (key.WriteString("Kept", "0")) return 4;
            // Creating a new key needs a write, which the read-only folder refuses.
            if (key.OpenKey("Software\\New", true)) return 5;
            return 0;
        },
        true);
    // Write rights come back before any expectation is checked, whatever the child returned.
    chmod(FUser.RegistryDir().c_str(), 0755);
    EXPECT_EQ(status, 0);
    TRegistry reader;
    ASSERT_TRUE(reader.OpenKeyReadOnly(kKey));
    EXPECT_EQ(reader.ReadString("Kept"), "1");
}

}  // namespace
