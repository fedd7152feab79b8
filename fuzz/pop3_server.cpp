// The local POP3 server's command lines with its state machine: every input is one whole session of a mail
// program (several command lines in any framing) against the real data module on mail tables in a temporary
// folder, with two local logins ("alice" / "secret" for an inbox, "spam" / "junk" for the spam box).
//
// What must hold: every answer starts with "+OK" or "-ERR" and ends with CR LF; a session that does not end
// with QUIT after a login deletes nothing; after the session no session of it is left behind.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHome.h"
#include "platform/Secrets.h"
#include "platform/Settings.h"
#include "proxy/Pop3Protocol.h"
#include "proxy/Pop3Server.h"
#include "proxy/Pop3ServerModule.h"
#include "shared/FirstStart.h"

namespace {

// The stored messages: a plain one, one with lines that begin with "." and no final line end, and one spam.
struct TStoredMessage {
    int32_t Id;
    bool IsSpam;
    const char* Data;
};
constexpr TStoredMessage kMessages[] = {
    {1, false, "From: a@example.org\r\nSubject: one\r\n\r\nHello\r\n.\r\n..two dots\r\n"},
    {2, false, "Subject: two\n\n.line\r\nlast line without end"},
    {3, true, "From: spam@example.net\r\nSubject: cheap\r\n\r\nBuy now\r\n"},
};

// A connection that keeps what the server writes, command by command.
class TMemoryConnection final : public proxy::TPop3Connection {
public:
    void Write(std::string_view bytes) override { Output.append(bytes); }
    std::string Output;
};

// Puts back every message that a session deleted; answers how many were missing.
int RestoreMessages(proxy::TdmPop3Server& module) {
    std::scoped_lock lock(module.DatabaseLock);
    int missing = 0;
    for (const TStoredMessage& message : kMessages) {
        SQLite::Statement insert = module.Database().Prepare(
            "insert or ignore into messages (ID, UserID, AccountID, Size, Data, Subject, Sender, Date, IsSpam) "
            "values (:ID, 1, 1, :Size, :Data, 's', 'a@example.org', '2024-05-01 10:00:00', :IsSpam)");
        const std::string_view data = message.Data;
        insert.bind(":ID", message.Id);
        insert.bind(":Size", static_cast<int64_t>(data.size()));
        insert.bind(":Data", data.data(), static_cast<int>(data.size()));
        insert.bind(":IsSpam", message.IsSpam ? 1 : 0);
        missing += insert.exec();
    }
    return missing;
}

proxy::TdmPop3Server& Module() {
    static proxy::TdmPop3Server* module = [] {
        const std::string install = fuzz::PrivateHome() + "install/";
        std::filesystem::create_directories(install);
        platform::TSettingsSection main = platform::TSettingsSection::ForWriting(platform::kSectionMain);
        main.WriteText("InstallDirectory", install);
        main.WriteText("DataDirectory", install);
        shared::CreateMailTables(install);
        auto* made = new proxy::TdmPop3Server();  // lives as long as the process
        std::unique_lock lock(made->DatabaseLock);
        made->Database().Handle().exec(
            "insert into accounts (ID, UserID, Description, \"Email Address\", Pop3ServerName, Pop3UserName, "
            "Pop3Password, LocalUserName, LocalPassword) values (1, 1, 'alice', 'alice@example.org', "
            "'pop.example.org', 'alice', '', 'alice', '" +
            platform::HashPassword("secret", platform::THashStrength::Minimum) + "')");
        made->Database().Handle().exec(
            "insert into users (ID, UserName, Password, SpamUserName, SpamPassword) values (1, 'owner', '', "
            "'spam', '" +
            platform::HashPassword("junk", platform::THashStrength::Minimum) + "')");
        lock.unlock();
        RestoreMessages(*made);
        return made;
    }();
    return *module;
}

void RequireAnswer(std::string_view answer) {
    fuzz::Require(answer.starts_with("+OK") || answer.starts_with("-ERR"), "an answer starts with +OK or -ERR");
    fuzz::Require(answer.ends_with("\r\n"), "an answer ends with CR LF");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    proxy::TdmPop3Server& module = Module();

    TMemoryConnection connection;
    proxy::TPop3Dialogue dialogue{connection, module};
    proxy::TCommandLineBuffer input;
    const char* bytes = reinterpret_cast<const char*>(data);
    bool failed = false;
    // The bytes arrive as a socket gives them: as much as the buffer has room for, then every whole line.
    for (std::size_t at = 0; at < size && !dialogue.Closing && !failed;) {
        std::size_t take = std::min(input.Room(), size - at);
        input.Append(bytes + at, take);
        at += take;
        while (std::optional<proxy::TCommandLineBuffer::TLine> line = input.Next()) {
            connection.Output.clear();
            try {
                proxy::AnswerCommandLine(dialogue, *line);
                // The server checks a PASS's login apart (after the address's penalty, on its login thread); no
                // delay here: it is the same for every input and would only slow the run.
                if (dialogue.PendingPassword)
                    proxy::AnswerLogin(dialogue,
                                       module.TessaryPop3ServerCheckUser(dialogue.UserName, *dialogue.PendingPassword));
            } catch (const std::exception&) {
                failed = true;  // a handler's failure ends the connection, as the server does
                break;
            }
            RequireAnswer(connection.Output);
            if (dialogue.Closing) break;
        }
    }
    const bool quitAfterLogin = connection.State == proxy::TPop3State::Update;
    module.TessaryPop3ServerDisconnect(connection);
    {
        std::scoped_lock lock(module.SessionList.Lock);
        fuzz::Require(module.SessionList.Items.empty(), "no session outlives its connection");
    }
    const int deleted = RestoreMessages(module);
    fuzz::Require(deleted == 0 || quitAfterLogin, "only QUIT after a login deletes messages");
    return 0;
}
