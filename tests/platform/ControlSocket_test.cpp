// The control socket of a running proxy: a real Unix socket in a private folder, its requests answered by a
// handler, a second proxy kept off a socket that answers, a dead proxy's socket taken over, and other users
// kept out.

#include "platform/ControlSocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "testsupport/TestSupport.h"

namespace {

class ControlSocketTest : public ::testing::Test {
protected:
    std::string Path() const { return FDir.File("control"); }
    testsupport::TTempDir FDir;
};

TEST_F(ControlSocketTest, AnswersEachRequestLineWithItsHandlersLineAndRemovesTheSocketAtTheEnd) {
    {
        platform::TControlServer server(Path(), [](const std::string& request) {
            if (request == "boom") throw std::runtime_error("it broke");
            return "ok " + request;
        });
        struct stat info {};
        ASSERT_EQ(stat(Path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        const struct {
            std::string Request;
            std::optional<std::string> Answer;
        } cases[] = {
            {"hello", "ok hello"},
            {"check 3\r", "ok check 3"},  // a CR LF line end is one line end
            {"boom", "error it broke"},   // a handler's failure is an answer, not the server's end
            {std::string(platform::kMaxControlLine + 10, 'x'), std::nullopt},  // too long: no answer
            {"after the long one", "ok after the long one"},
        };
        for (const auto& c : cases) EXPECT_EQ(platform::AskControl(c.Request, Path(), 2000), c.Answer) << c.Request;
    }
    EXPECT_FALSE(std::filesystem::exists(Path()));
    EXPECT_EQ(platform::AskControl("hello", Path(), 500), std::nullopt);
}

TEST_F(ControlSocketTest, ASecondServerStaysOffALiveSocketButTakesOverADeadOnes) {
    {
        platform::TControlServer first(Path(), [](const std::string&) { return std::string("ok first"); });
        EXPECT_THROW(platform::TControlServer(Path(), [](const std::string&) { return std::string("ok second"); }),
                     std::runtime_error);
        EXPECT_EQ(platform::AskControl("hello", Path(), 2000), "ok first");
    }
    // A proxy that was killed leaves its socket file behind, with nobody listening.
    const int dead = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, Path().c_str());
    ASSERT_EQ(bind(dead, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    close(dead);
    ASSERT_TRUE(std::filesystem::exists(Path()));
    platform::TControlServer next(Path(), [](const std::string&) { return std::string("ok next"); });
    EXPECT_EQ(platform::AskControl("hello", Path(), 2000), "ok next");
}

TEST_F(ControlSocketTest, AnotherUserGetsNoAnswer) {
    if (geteuid() != 0) GTEST_SKIP() << "asking as another user needs root";
    // A folder every user may enter, so that only the socket's own protection keeps the other user out.
    std::filesystem::permissions(FDir.Path(), std::filesystem::perms::all);
    std::atomic<int> requests{0};
    platform::TControlServer server(Path(), [&](const std::string&) {
        ++requests;
        return std::string("ok");
    });
    const int status =
        testsupport::RunInChild([&] { return platform::AskControl("check all", Path(), 2000) ? 1 : 0; }, true);
    EXPECT_EQ(status, 0);
    // The owner is still answered; the other user's request never reached the handler.
    EXPECT_EQ(platform::AskControl("hello", Path(), 2000), "ok");
    EXPECT_EQ(requests, 1);
}

}  // namespace
