/*
 * Checks that the dialer lists connection profiles, dials them and hangs them up by running
 * whatever nmcli it finds on PATH, and that it does nothing without one. The fixture writes a
 * shell script named nmcli into a temporary folder that comes first on PATH. Each test then
 * compares the calls file line by line against the exact argument lists it expects.
 */
#include "platform/Dialer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testsupport/TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::TScopedEnv;

// A stand-in for nmcli (no NetworkManager runs here): it records each call's arguments, one per line, and
// lists two connection profiles.
class DialerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string script = FBin.File("nmcli");
        // Each argument is written followed by a bar, then a line end closes the call. The names
        // are printed only when the fifth argument is show, which is where the listing call puts
        // it. The doubled backslash prints as an escaped colon, which the dialer must turn back
        // into "Mobile: 3G".
        testsupport::WriteFile(script,
                               "#!/bin/sh\n"
                               "for a in \"$@\"; do printf '%s|' \"$a\" >> '" +
                                   FBin.File("calls") +
                                   "'; done\n"
                                   "echo >> '" +
                                   FBin.File("calls") +
                                   "'\n"
                                   "[ \"$5\" = show ] && printf 'Home DSL\\nMobile\\\\: 3G\\n'\n"
                                   "exit 0\n");
        chmod(script.c_str(), 0755);
    }
    testsupport::TTempDir FBin;
    // The script's folder comes first so that nmcli resolves to it, while the system folders stay
    // for everything else.
    TScopedEnv FPath{"PATH", (FBin.Path() + ":/usr/bin:/bin").c_str()};
};

TEST_F(DialerTest, ListsDialsAndHangsUpThroughNmcli) {
    auto dialer = platform::MakeDialer();
    EXPECT_EQ(dialer->Connections(), (std::vector<std::string>{"Home DSL", "Mobile: 3G"}));
    dialer->HangUp();  // nothing dialled: nothing to do
    // The name reaches nmcli as one argument, semicolon and all, as the recorded call shows.
    dialer->Dial("Home DSL; rm -rf /");
    dialer->HangUp();
    // This second hang-up records no call, so only the first takes down what was dialled.
    dialer->HangUp();
    EXPECT_EQ(ReadFile(FBin.File("calls")),
              "--terse|--fields|NAME|connection|show|\n"
              "--wait|60|connection|up|id|Home DSL; rm -rf /|\n"
              "--wait|60|connection|down|id|Home DSL; rm -rf /|\n");
}

TEST_F(DialerTest, DestroyingADialerHangsUp) {
    // The dialer is destroyed at the end of this statement, and that records the down call.
    platform::MakeDialer()->Dial("Mobile");
    EXPECT_EQ(ReadFile(FBin.File("calls")),
              "--wait|60|connection|up|id|Mobile|\n--wait|60|connection|down|id|Mobile|\n");
}

TEST(NullDialerTest, WithoutNmcliNothingIsListedOrDialled) {
    testsupport::TTempDir empty;
    // With PATH set to an empty folder no nmcli is found, and each call must return quietly.
    TScopedEnv path("PATH", empty.Path().c_str());
    auto dialer = platform::MakeDialer();
    EXPECT_TRUE(dialer->Connections().empty());
    dialer->Dial("Home");
    dialer->HangUp();
}

}  // namespace
