/*
 * Tests the single-instance lock and the request channel beside it. Each test has its own user and
 * a private folder set as XDG_RUNTIME_DIR, which holds the lock and socket files. RunInChild plays
 * other processes and hands back the lambda's int result, so a lock held here shows as
 * HeldElsewhere there.
 */
#include "platform/InstanceLock.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "platform/Paths.h"
#include "testsupport/TestSupport.h"

namespace {

using platform::TInstanceChannel;
using platform::TInstanceLock;
using State = platform::TInstanceLock::TState;

constexpr const char* kName = "Varnok Tray";

class InstanceLockTest : public ::testing::Test {
protected:
    testsupport::TTestUser FUser;
    testsupport::TTempDir FRuntime;
    // Declared after FRuntime, because members are initialised in declaration order and this one
    // needs the folder's path.
    testsupport::TScopedEnv FRuntimeEnv{"XDG_RUNTIME_DIR", FRuntime.Path().c_str()};
};

// The state a fresh process sees when it tries the lock.
int StateInChild(bool unprivileged = false) {
    // State is cast to int because it comes back as the child's result.
    return testsupport::RunInChild([] { return static_cast<int>(TInstanceLock(kName).State()); }, unprivileged);
}

TEST_F(InstanceLockTest, OneProcessHoldsTheLockUntilItEnds) {
    EXPECT_EQ(platform::InstanceLockPath(kName), FRuntime.File("Varnok Tray.lock"));
    {
        TInstanceLock lock(kName);
        ASSERT_EQ(lock.State(), State::Held);
        EXPECT_EQ(StateInChild(), static_cast<int>(State::HeldElsewhere));
    }
    EXPECT_EQ(StateInChild(), static_cast<int>(State::Held));
    // A holder that ends without cleaning up (here: at _exit) leaves the lock free.
    EXPECT_EQ(testsupport::RunInChild([] {
                  // The lock is never deleted, so only the child's end can release it.
                  new TInstanceLock(kName);
                  return 0;
              }),
              0);
    // The child has ended, so this process gets the lock.
    EXPECT_EQ(TInstanceLock(kName).State(), State::Held);
}

TEST_F(InstanceLockTest, WithoutXdgRuntimeDirTheConfigFolderHoldsTheLockAndIsMade) {
    testsupport::TScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
    TInstanceLock lock(kName);
    EXPECT_EQ(lock.State(), State::Held);
    EXPECT_EQ(platform::InstanceLockPath(kName), FUser.ConfigDir() + "/varnok/Varnok Tray.lock");
    EXPECT_TRUE(platform::IsDirectory(FUser.ConfigDir() + "/varnok"));
}

TEST_F(InstanceLockTest, ALockFileThatCannotBeMadeLeavesTheLockUnavailable) {
    // The user nobody may not write in the test's private folder.
    EXPECT_EQ(StateInChild(true), static_cast<int>(State::Unavailable));
}

TEST_F(InstanceLockTest, ARequestReachesTheRunningInstance) {
    // No channel exists yet, so the send fails.
    EXPECT_FALSE(platform::SendInstanceRequest(kName, "open")) << "nobody listens yet";
    TInstanceLock lock(kName);
    TInstanceChannel channel(kName);
    ASSERT_GE(channel.Fd(), 0);
    EXPECT_TRUE(channel.TakeRequests().empty());

    EXPECT_EQ(testsupport::RunInChild([] { return platform::SendInstanceRequest(kName, "open") ? 0 : 1; }), 0);
    // 5000 bytes are sent and the channel keeps the first 256.
    EXPECT_EQ(
        testsupport::RunInChild([] { return platform::SendInstanceRequest(kName, std::string(5000, 'x')) ? 0 : 1; }),
        0);
    std::vector<std::string> requests = channel.TakeRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "open");
    EXPECT_EQ(requests[1], std::string(256, 'x')) << "a long request is cut";
    EXPECT_TRUE(channel.TakeRequests().empty());
}

TEST_F(InstanceLockTest, ASocketLeftByAnEndedInstanceIsReplacedAndRemovedAtTheEnd) {
    std::string path = platform::InstanceSocketPath(kName);
    // A plain file sits where the socket goes, and the channel must replace it.
    testsupport::WriteFile(path, "left over");
    {
        TInstanceLock lock(kName);
        TInstanceChannel channel(kName);
        ASSERT_GE(channel.Fd(), 0);
        EXPECT_TRUE(platform::SendInstanceRequest(kName, "open"));
        EXPECT_EQ(channel.TakeRequests(), std::vector<std::string>{"open"});
    }
    // Once the scope ends the socket file is gone, so sends fail again.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_FALSE(platform::SendInstanceRequest(kName, "open"));
}

TEST_F(InstanceLockTest, ASenderThatSaysNothingIsNotWaitedForLong) {
    TInstanceLock lock(kName);
    TInstanceChannel channel(kName);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = platform::InstanceSocketPath(kName);
    // Copies the terminator too; the path has to fit in sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int silent = socket(AF_UNIX, SOCK_STREAM, 0);
    // The connection is made but nothing is ever written on it.
    ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The read gives up after its bounded wait and the empty request is handed on.
    EXPECT_EQ(channel.TakeRequests(), std::vector<std::string>{""});
    close(silent);
}

}  // namespace
