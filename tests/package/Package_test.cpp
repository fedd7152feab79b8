// The Debian packages as a user meets them: built by scripts/package.sh (or taken from the folder that
// VARNOK_PACKAGE_DIR names, where scripts/test.sh has just built them), checked by lintian and installed with
// dpkg; an ordinary user of this machine starts varnokd from PATH, which keeps its mail in that user's data
// folder and serves on port 1110 what it fetched from Dovecot; the user unit is accepted by systemd; removing
// the packages leaves the user's data. The packages are purged and the user deleted at the end, so the machine
// is as before. The steps run in order in one process and share the install.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "../proxy/FetchTestSupport.h"
#include "shared/FirstStart.h"
#include "testsupport/Dovecot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPackageDirVariable = "VARNOK_PACKAGE_DIR";
const std::vector<std::string> kPackages{"varnok", "varnok-listd"};
// The ordinary user made for the test, removed at its end.
const std::string kUser = "varnok-pkgtest";
constexpr const char* kProgramDir = "/usr/lib/varnok/";
// The system user of the list service, which its package makes.
const std::string kServiceUser = "varnok-listd";
// Where dpkg's scripts ask whether they may start services (exit status 101: no).
constexpr const char* kPolicyFile = "/usr/sbin/policy-rc.d";

struct TRun {
    int Status = -1;
    std::string Output;  // standard output and standard error
};

// Runs a shell command to its end.
TRun Shell(const std::string& command) {
    TRun run;
    std::FILE* pipe = popen(("(" + command + ") 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    std::array<char, 4096> buffer{};
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.Output.append(buffer.data(), got);
    int status = pclose(pipe);
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return run;
}

// The .deb file of `package` in `folder`; empty when there is none.
std::string PackageFile(const std::string& folder, const std::string& package) {
    if (!fs::is_directory(folder)) return "";
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename();
        if (name.starts_with(package + "_") && name.ends_with(".deb")) return entry.path();
    }
    return "";
}

bool Installed(const std::string& package) {
    return Shell("dpkg-query -W -f='${Status}' " + package + " | grep -q 'install ok installed'").Status == 0;
}

std::string Home() { return "/home/" + kUser; }
std::string DataFolder() { return Home() + "/.local/share/Varnok"; }

// varnokd started by the test user from PATH (runuser, a clean environment with the user's HOME), its
// standard error kept in a file. Stopped with SIGTERM at the end of its scope, which runuser passes on.
class TUserVarnokd {
public:
    explicit TUserVarnokd(const std::string& stderrFile)
        : FStderrFile(stderrFile),
          FProcess({"/bin/sh", "-c",
                    "exec runuser -u " + kUser + " -- env -i HOME=" + Home() +
                        " PATH=/usr/local/bin:/usr/bin:/bin VARNOK_CONNECTION_STATE=offline varnokd 2>>" +
                        stderrFile}) {}
    std::string Stderr() const { return testsupport::ReadFile(FStderrFile); }

private:
    std::string FStderrFile;
    testsupport::TChildProcess FProcess;
};

class PackageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (Shell("command -v dpkg").Status != 0) return;
        const char* given = std::getenv(kPackageDirVariable);
        FPackageDir = given != nullptr ? given : std::string(VARNOK_SOURCE_DIR) + "/dist";
        if (given == nullptr) {
            TRun build = Shell("bash " + std::string(VARNOK_SOURCE_DIR) + "/scripts/package.sh");
            if (build.Status != 0) FSetUpFailure = "scripts/package.sh failed:\n" + build.Output;
        }
    }
    static void TearDownTestSuite() {
        if (geteuid() != 0) return;
        for (const std::string& package : kPackages)
            if (FInstalledHere) Shell("dpkg --purge " + package);
        // Debian keeps a package's system user after a purge; the test's own install made it, so it goes too.
        if (FMadeServiceUser) Shell("userdel " + kServiceUser);
        if (FWrotePolicy) fs::remove(kPolicyFile);
        if (getpwnam(kUser.c_str()) != nullptr) Shell("userdel --remove " + kUser);
    }
    void SetUp() override {
        if (Shell("command -v dpkg").Status != 0) GTEST_SKIP() << "dpkg is missing: not a Debian machine";
        // dpkg -i, useradd and runuser need root (CI runs as root).
        if (geteuid() != 0) GTEST_SKIP() << "installing packages needs root";
        ASSERT_EQ(FSetUpFailure, "");
    }
    // The installed packages, installed once by the first step that needs them.
    void Install() {
        if (FInstalledHere) return;
        for (const std::string& package : kPackages)
            ASSERT_FALSE(Installed(package)) << package << " is installed on this machine; the test would replace it";
        std::string files;
        for (const std::string& package : kPackages) files += " " + PackageFile(FPackageDir, package);
        FInstalledHere = true;
        FMadeServiceUser = getpwnam(kServiceUser.c_str()) == nullptr;
        // The list service's unit is enabled but not started on this machine: dpkg asks policy-rc.d.
        if (!fs::exists(kPolicyFile)) {
            testsupport::WriteFile(kPolicyFile,
                                   "#!/bin/sh\n# Written by Varnok's package test: start no service.\nexit 101\n");
            fs::permissions(kPolicyFile, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
            FWrotePolicy = true;
        }
        TRun install = Shell("DEBIAN_FRONTEND=noninteractive dpkg -i" + files);
        ASSERT_EQ(install.Status, 0) << install.Output;
    }
    void MakeUser() {
        if (getpwnam(kUser.c_str()) != nullptr) return;
        TRun add = Shell("useradd --create-home --home-dir " + Home() + " --shell /bin/sh " + kUser);
        ASSERT_EQ(add.Status, 0) << add.Output;
    }

    static inline std::string FPackageDir;
    static inline std::string FSetUpFailure;
    static inline bool FInstalledHere = false;
    static inline bool FMadeServiceUser = false;
    static inline bool FWrotePolicy = false;
    testsupport::TTempDir FLogs;
};

TEST_F(PackageTest, LintianFindsNothingEvenPedantic) {
    for (const std::string& package : kPackages) {
        std::string file = PackageFile(FPackageDir, package);
        ASSERT_NE(file, "") << package << " is missing in " << FPackageDir;
        TRun lintian = Shell("lintian --pedantic " + file);
        // No error, warning, information or pedantic note; only lintian's own remarks (running as root).
        for (const char* kind : {"E: ", "W: ", "I: ", "P: "}) {
            EXPECT_EQ(lintian.Output.find(std::string("\n") + kind), std::string::npos) << lintian.Output;
            EXPECT_FALSE(lintian.Output.starts_with(kind)) << lintian.Output;
        }
        std::printf("lintian --pedantic %s:\n%s", package.c_str(), lintian.Output.c_str());
    }
}

TEST_F(PackageTest, PutsTheProgramsAndTheirFilesWhereTheSystemLooks) {
    ASSERT_NO_FATAL_FAILURE(Install());
    for (std::string program : {"varnokd", "varnok", "TessaryTray"}) {
        TRun found = Shell("command -v " + program);
        EXPECT_EQ(found.Output, "/usr/bin/" + program + "\n");
        EXPECT_EQ(fs::canonical("/usr/bin/" + program), fs::path(kProgramDir + program));
    }
    // The simulated mail client is a tool for trying the add-in, not a command of every user.
    EXPECT_EQ(Shell("command -v varnok-mailhost").Output, "");
    EXPECT_TRUE(fs::exists(std::string(kProgramDir) + "varnok-mailhost"));
    for (const char* file :
         {"/usr/lib/systemd/user/varnokd.service", "/usr/share/man/man1/varnokd.1.gz",
          "/usr/share/man/man1/varnok.1.gz", "/usr/share/bash-completion/completions/varnok",
          "/usr/share/man/man1/TessaryTray.1.gz", "/usr/share/applications/varnok-tray.desktop",
          "/usr/share/varnok/autostart/varnok-tray.desktop", "/usr/share/icons/hicolor/scalable/apps/varnok.svg",
          "/usr/share/metainfo/org.ombrix.varnok.metainfo.xml", "/usr/share/doc/varnok/copyright",
          "/usr/lib/varnok/varnok-listd", "/usr/share/doc/varnok-listd/copyright", "/usr/share/varnok/help/user-guide.html",
          "/usr/share/man/man8/varnok-listd.8.gz", "/usr/share/man/man8/varnok-listctl.8.gz"})
        EXPECT_TRUE(fs::exists(file)) << file;
    // The entries and the units name the programs where the package put them.
    EXPECT_NE(testsupport::ReadFile("/usr/share/applications/varnok-tray.desktop")
                  .find("Exec=\"/usr/lib/varnok/TessaryTray\""),
              std::string::npos);
    const std::string userUnit = testsupport::ReadFile("/usr/lib/systemd/user/varnokd.service");
    EXPECT_NE(userUnit.find("ExecStart=/usr/lib/varnok/varnokd\n"), std::string::npos);
    // A user manager has no network-online.target to wait for; the unit starts with the user's default target.
    EXPECT_EQ(userUnit.find("After=network-online.target"), std::string::npos) << userUnit;
    EXPECT_NE(userUnit.find("WantedBy=default.target\n"), std::string::npos) << userUnit;
    EXPECT_NE(testsupport::ReadFile("/usr/lib/systemd/system/varnok-listd.service")
                  .find("ExecStart=/usr/lib/varnok/varnok-listd "),
              std::string::npos);
    // The autostart entry is there to be copied: it starts nothing until the user enables it.
    EXPECT_NE(testsupport::ReadFile("/usr/share/varnok/autostart/varnok-tray.desktop").find("Exec="),
              std::string::npos);
    EXPECT_FALSE(fs::exists("/etc/xdg/autostart/varnok-tray.desktop"));
    // The list service's package made its system user.
    EXPECT_NE(getpwnam(kServiceUser.c_str()), nullptr);
}

TEST_F(PackageTest, AnOrdinaryUserStartsVarnokdFromPathAndGetsTheMail) {
    ASSERT_NO_FATAL_FAILURE(Install());
    ASSERT_NO_FATAL_FAILURE(MakeUser());
    testsupport::TFixedPortLock portLock;
    ASSERT_TRUE(testsupport::CanBindTcp("127.0.0.1", shared::kUnprivilegedPop3Port)) << "port 1110 is taken";

    // The first start: the user may not bind port 110, so the store and the settings are made with 1110.
    {
        TUserVarnokd varnokd(FLogs.File("first.err"));
        ASSERT_TRUE(testsupport::WaitForPort("127.0.0.1", shared::kUnprivilegedPop3Port, 30000)) << varnokd.Stderr();
        EXPECT_NE(varnokd.Stderr().find(shared::LocalPortNotice(shared::kUnprivilegedPop3Port)), std::string::npos)
            << varnokd.Stderr();
    }
    EXPECT_NE(testsupport::ReadFile(FLogs.File("first.err")).find("varnokd: stopped"), std::string::npos)
        << testsupport::ReadFile(FLogs.File("first.err"));
    struct passwd* user = getpwnam(kUser.c_str());
    ASSERT_NE(user, nullptr);
    struct stat data {};
    ASSERT_EQ(stat(DataFolder().c_str(), &data), 0);
    EXPECT_EQ(data.st_uid, user->pw_uid);
    EXPECT_EQ(data.st_mode & 0777, 0700u) << "the data folder holds mail";
    EXPECT_TRUE(fs::exists(DataFolder() + "/mail.db"));
    // The program folder stays as the package left it.
    TRun written = Shell("dpkg -L varnok varnok-listd | sort > " + FLogs.File("listed") +
                         " && find /usr/lib/varnok | sort | comm -13 " + FLogs.File("listed") + " -");
    EXPECT_EQ(written.Output, "");

    // An account of the user (written as that user, with the user's key) on a Dovecot mailbox.
    if (!testsupport::TDovecot::Available()) GTEST_SKIP() << "Dovecot is not installed";
    testsupport::TDovecot dovecot;
    const std::string mail = fetchtest::MakeMail("a@good.example", "Hello", "hello@good.example");
    dovecot.AddMessage(mail);
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    const uint16_t upstreamPort = dovecot.Port();
    int writtenAsUser = testsupport::RunInChild([&] {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 1;
        for (const char* name : {"VARNOK_REGISTRY_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) unsetenv(name);
        setenv("HOME", Home().c_str(), 1);
        fetchtest::TAccountRow row;
        row.Port = upstreamPort;
        row.ChkOnStartUp = true;
        fetchtest::WriteAccount(row);
        return 0;
    });
    ASSERT_EQ(writtenAsUser, 0);

    TUserVarnokd varnokd(FLogs.File("second.err"));
    ASSERT_TRUE(testsupport::WaitForPort("127.0.0.1", shared::kUnprivilegedPop3Port, 30000)) << varnokd.Stderr();
    ASSERT_TRUE(fetchtest::WaitUntil([&] { return dovecot.Messages().empty(); })) << varnokd.Stderr();
    EXPECT_EQ(fetchtest::PoplibRetrieveAll(shared::kUnprivilegedPop3Port, "local", "localpass"),
              std::vector<std::string>{mail})
        << varnokd.Stderr();
}

TEST_F(PackageTest, SystemdAcceptsTheUserUnit) {
    if (Shell("command -v systemd-analyze").Status != 0) GTEST_SKIP() << "systemd-analyze is missing";
    ASSERT_NO_FATAL_FAILURE(Install());
    TRun verify = Shell("systemd-analyze verify /usr/lib/systemd/user/varnokd.service");
    EXPECT_EQ(verify.Status, 0) << verify.Output;
    EXPECT_EQ(verify.Output.find("varnokd.service"), std::string::npos) << verify.Output;
}

// Every file under the user's home with its content.
std::map<std::string, std::string> HomeFiles() {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(Home()))
        if (entry.is_regular_file()) files[entry.path()] = testsupport::ReadFile(entry.path());
    return files;
}

TEST_F(PackageTest, RemovingThePackagesLeavesTheUsersData) {
    ASSERT_NO_FATAL_FAILURE(Install());
    // The user's store and settings, as the start above made them.
    ASSERT_TRUE(fs::exists(DataFolder() + "/mail.db"));
    ASSERT_TRUE(fs::exists(Home() + "/.config/varnok/user.reg"));
    const std::map<std::string, std::string> before = HomeFiles();

    TRun remove = Shell("dpkg -r varnok varnok-listd");
    ASSERT_EQ(remove.Status, 0) << remove.Output;
    EXPECT_FALSE(fs::exists("/usr/bin/varnokd"));
    EXPECT_FALSE(fs::exists(kProgramDir));
    EXPECT_TRUE(HomeFiles() == before) << "the user's files changed";
}

}  // namespace
