// The two programs' command lines: varnok-listd's options, its log lines at start, stop and error, and
// varnok-listctl's commands on the store that a running service follows.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "ListdSupport.h"

namespace listdtest {
namespace {

// Each test has its own TTempDir, and Store names list.db inside it: the one file that both
// programs are pointed at within a test.
class ProgramsTest : public ::testing::Test {
protected:
    std::string Store() const { return FDir.File("list.db"); }
    // Puts --store first so that every varnok-listctl command works on the same file as the test's
    // TListd; the caller's words follow it unchanged.
    TProgramResult Ctl(const std::vector<std::string>& args) {
        std::vector<std::string> all{"--store", Store()};
        all.insert(all.end(), args.begin(), args.end());
        return RunProgram("varnok-listctl", all);
    }
    testsupport::TTempDir FDir;
};

// Help and version go to standard output with status 0; every wrong command line below must exit
// with 2 and print the usage to standard error.
TEST_F(ProgramsTest, ListdTakesOnlyTheOptionsOfItsUsage) {
    TProgramResult help = RunProgram("varnok-listd", {"--help"});
    EXPECT_EQ(help.Status, 0);
    EXPECT_TRUE(help.Out.starts_with("usage: varnok-listd --listen ADDRESS:PORT")) << help.Out;
    TProgramResult version = RunProgram("varnok-listd", {"--version"});
    EXPECT_EQ(version.Status, 0);
    EXPECT_TRUE(version.Out.starts_with("varnok-listd ")) << version.Out;
    // Covers no --listen at all, an option or value that is missing or unknown, an address without
    // a port or with a host that is no IP address, a port past 65535, a zero or non-numeric
    // network count, a proxy given by name, a negative timeout, and a stray argument.
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {"--store", Store()},
        {"--bogus"},
        {"--listen"},
        {"--listen", "127.0.0.1"},
        {"--listen", "nowhere:80"},
        {"--listen", "127.0.0.1:65536"},
        {"--listen", "127.0.0.1:0", "--min-networks", "0"},
        {"--listen", "127.0.0.1:0", "--min-networks", "two"},
        {"--listen", "127.0.0.1:0", "--trusted-proxy", "lb.example"},
        {"--listen", "127.0.0.1:0", "--read-timeout", "-1"},
        {"--listen", "127.0.0.1:0", "extra"},
    };
    for (const auto& args : wrong) {
        TProgramResult result = RunProgram("varnok-listd", args);
        // PrintToString puts the failing command line into the message, since one assertion serves
        // every case of the loop.
        EXPECT_EQ(result.Status, 2) << testing::PrintToString(args);
        EXPECT_TRUE(result.Err.starts_with("usage: varnok-listd")) << result.Err;
    }
}

TEST_F(ProgramsTest, ListdLogsOneLineAtStartAtStopAndForAnError) {
    {
        // The default readiness makes the constructor read both the start line and the loaded
        // line, so Stop here ends a fully loaded service with SIGTERM, and that must give status
        // 0.
        TListd listd({"--store", Store(), "--min-networks", "1"});
        EXPECT_EQ(listd.Stop(), 0);
        std::string log = listd.Log();
        EXPECT_NE(log.find("varnok-listd: version "), std::string::npos) << log;
        // The store line must follow the start line directly, and a new SQLite file reports 0
        // entries.
        EXPECT_NE(log.find("; loading the list\nvarnok-listd: store SQLite " + Store() + "; 0 entries listed"),
                  std::string::npos)
            << log;
        EXPECT_TRUE(log.ends_with("\nvarnok-listd: stopped\n")) << log;
        // Exactly three newlines: start, loaded and stopped, and nothing else on a clean run.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
    }
    // An address that is taken, a store that cannot be opened.
    TListd holder({"--store", Store()});
    TProgramResult taken =
        RunProgram("varnok-listd", {"--listen", "127.0.0.1:" + std::to_string(holder.Port()), "--store", Store()});
    // Status 1 marks a failure at run time, unlike the 2 of a bad command line.
    EXPECT_EQ(taken.Status, 1);
    EXPECT_TRUE(taken.Err.starts_with("varnok-listd: error: cannot listen on 127.0.0.1:")) << taken.Err;
    // The folder no does not exist under FDir, so opening the store fails.
    TProgramResult noStore =
        RunProgram("varnok-listd", {"--listen", "127.0.0.1:0", "--store", FDir.File("no/list.db")});
    // The store is opened after the service listens: its error is the line after the start line, and the last.
    EXPECT_EQ(noStore.Status, 1);
    EXPECT_NE(noStore.Err.find("; loading the list\nvarnok-listd: error: cannot open "), std::string::npos)
        << noStore.Err;
    // A PostgreSQL URI on loopback port 1, where the test counts on no server, so the failure
    // comes when the list is loaded.
    TProgramResult noServer =
        RunProgram("varnok-listd", {"--listen", "127.0.0.1:0", "--store", "postgresql://nobody@127.0.0.1:1/none"});
    EXPECT_EQ(noServer.Status, 1);
    EXPECT_NE(noServer.Err.find("; loading the list\nvarnok-listd: error: cannot connect to PostgreSQL"),
              std::string::npos)
        << noServer.Err;
    // Two lines, the start line and the error; no stopped line follows a failed load.
    EXPECT_EQ(std::count(noServer.Err.begin(), noServer.Err.end(), '\n'), 2) << noServer.Err;
}

TEST_F(ProgramsTest, ListctlShowsAndChangesWhatARunningServiceAnswers) {
    TListd listd({"--store", Store(), "--min-networks", "2"});
    const std::string check = ListTarget("checkurl.asp", "spam@bad.example", "bad.example", "Win");
    const std::string block = ListTarget("block.asp", "spam@bad.example", "bad.example", "Win", 1);
    Get(listd.Port(), block, {}, "127.0.13.1");
    Get(listd.Port(), block, {}, "127.0.14.1");
    // An unblock with BlockType 4 of a subject holding a tab; as the table below shows, it leaves
    // a second entry, a subject entry with one unblock and not listed.
    Get(listd.Port(), ListTarget("unblock.asp", "", "", "Win\tnow", 4), {}, "127.0.14.1");
    ASSERT_EQ(Get(listd.Port(), check).Body, "<HTML>BLOCK</HTML>");

    TProgramResult list = Ctl({"list"});
    EXPECT_EQ(list.Status, 0) << list.Err;
    // Values are upper-cased, empty columns show -, and the tab in the subject is written as \x09,
    // so each row keeps its nine tab-separated columns.
    EXPECT_EQ(list.Out,
              "ID\tKIND\tBLOCKS\tUNBLOCKS\tLISTED\tVIRUS\tSENDER\tDOMAIN\tSUBJECT\n"
              "1\tsender\t2\t0\tyes\tno\tSPAM@BAD.EXAMPLE\t-\t-\n"
              "2\tsubject\t0\t1\tno\tno\t-\t-\tWIN\\x09NOW\n");
    // search bad.ex matches only the sender entry, and --listed leaves out the unlisted subject
    // entry, so neither output shows WIN.
    EXPECT_EQ(Ctl({"search", "bad.ex"}).Out.find("WIN"), std::string::npos);
    EXPECT_EQ(Ctl({"list", "--listed"}).Out.find("WIN"), std::string::npos);
    TProgramResult reporters = Ctl({"reporters"});
    EXPECT_TRUE(reporters.Out.starts_with("REPORTER\tNETWORKS\tBLOCKS\tUNBLOCKS\tLAST REPORT\n")) << reporters.Out;
    // The header plus three reporters, the two anonymous blockers and the anonymous unblocker; the
    // check before the ASSERT adds none.
    EXPECT_EQ(std::count(reporters.Out.begin(), reporters.Out.end(), '\n'), 4);

    // listctl changes only the store and the running service picks the change up itself; waitFor
    // polls up to 50 times at 100 ms, then fetches once more so that a timeout shows the body it
    // actually got.
    auto waitFor = [&](const std::string& body) {
        // Every node follows the store within a second.
        for (int i = 0; i < 50 && Get(listd.Port(), check).Body != body; ++i) usleep(100'000);
        return Get(listd.Port(), check).Body;
    };
    // The sender given in mixed case still finds the upper-cased entry, and the check turns from
    // BLOCK to VIRUS; --clear is then given 1, the ID of that entry in the table above.
    EXPECT_EQ(Ctl({"virus", "sender", "Spam@Bad.Example"}).Out, "marked 1\n");
    EXPECT_EQ(waitFor("<HTML>VIRUS</HTML>"), "<HTML>VIRUS</HTML>");
    EXPECT_EQ(Ctl({"virus", "--clear", "1"}).Out, "cleared 1\n");
    EXPECT_EQ(waitFor("<HTML>BLOCK</HTML>"), "<HTML>BLOCK</HTML>");
    // A never-listed domain overrides the listing: the check answers OK and a block of a sender in
    // it gets INVALIDBLOCKEMAIL; the domain is stored upper-cased, and remove matches it in lower
    // case.
    EXPECT_EQ(Ctl({"never-list", "add", "Bad.Example"}).Out, "added BAD.EXAMPLE\n");
    EXPECT_EQ(waitFor("<HTML>OK</HTML>"), "<HTML>OK</HTML>");
    EXPECT_EQ(Get(listd.Port(), block).Body, "<HTML>INVALIDBLOCKEMAIL</HTML>");
    EXPECT_EQ(Ctl({"never-list"}).Out, "BAD.EXAMPLE\n");
    EXPECT_EQ(Ctl({"never-list", "remove", "bad.example"}).Out, "removed BAD.EXAMPLE\n");
    EXPECT_EQ(waitFor("<HTML>BLOCK</HTML>"), "<HTML>BLOCK</HTML>");
    // Delisting the sender takes its listing away, so the check falls back to OK.
    EXPECT_EQ(Ctl({"delist", "sender", "spam@bad.example"}).Out, "delisted 1\n");
    EXPECT_EQ(waitFor("<HTML>OK</HTML>"), "<HTML>OK</HTML>");
    // For a sender and subject pair that has no entry yet it still prints marked, with 3, the
    // number after the two entries of the table.
    EXPECT_EQ(Ctl({"virus", "sender+subject", "x@y.example", "Hello"}).Out, "marked 3\n");

    // Each wrong command must fail with its own expected status, 2 or 1 as given case by case, and
    // always write something to standard error.
    struct TWrong {
        std::vector<std::string> Args;
        int Status;
    } wrong[] = {
        {{}, 2},
        {{"frobnicate"}, 2},
        {{"list", "--limit", "0"}, 2},
        {{"search"}, 2},
        {{"delist", "99"}, 1},
        {{"delist", "sender", "nobody@nowhere.example"}, 1},
        {{"virus", "sender", "not an address"}, 1},
        {{"virus", "colour", "red"}, 1},
        {{"never-list", "add", "not a domain"}, 2},
        {{"never-list", "drop", "a.example"}, 2},
        {{"reporters", "--limit"}, 2},
    };
    for (const TWrong& w : wrong) {
        TProgramResult result = Ctl(w.Args);
        EXPECT_EQ(result.Status, w.Status) << testing::PrintToString(w.Args) << result.Err;
        EXPECT_FALSE(result.Err.empty());
    }
    // A store that cannot be opened gives status 1 and a message that starts with the program's
    // name.
    TProgramResult noStore = RunProgram("varnok-listctl", {"--store", FDir.File("no/list.db"), "list"});
    EXPECT_EQ(noStore.Status, 1);
    EXPECT_TRUE(noStore.Err.starts_with("varnok-listctl: cannot open ")) << noStore.Err;
}

}  // namespace
}  // namespace listdtest
