/*
 * Holds the shared fetch-test helpers. TFetchWorld builds a private install folder, optionally on
 * a tmpfs, links the build's engine into it, sets up settings and tables, and then writes and
 * reads rows of the mail database over connections of its own. TScriptedMailbox runs Serve once
 * per connection: it snapshots the messages, uids and faults under FLock, answers POP3 commands
 * from that snapshot and writes its deletions back only at QUIT. THeldMailbox uses the
 * BeforeAnswer hook to block RETR 1 on a promise. WaitUntil polls, and PoplibRetrieveAll drives an
 * outside Python client and collects the files it writes.
 */
#include "FetchTestSupport.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

#include "Pop3TestSupport.h"
#include "platform/Beep.h"
#include "platform/Network.h"
#include "platform/Secrets.h"
#include "platform/Settings.h"
#include "platform/TableStore.h"
#include "proxy/MessageHeader.h"
#include "shared/EngineBinding.h"
#include "shared/FirstStart.h"

namespace fetchtest {

namespace {

// Linked from the build folder into the install folder when a world is made with its engine.
constexpr const char* kEngineFileName = "libVarnokEngine.so";
// The most messages PoplibRetrieveAll asks for.
constexpr int kMaxRetrieved = 20;

// The lines of a message without their CR LF.
std::vector<std::string> LinesOf(const std::string& message) {
    // Splits on CR LF and keeps empty lines, so the blank line between header and body survives;
    // "A\r\n\r\nB" gives "A", "", "B", and a final CR LF adds no empty last line.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < message.size()) {
        std::size_t end = message.find("\r\n", start);
        if (end == std::string::npos) end = message.size();
        lines.push_back(message.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// A multi-line answer: the lines dot-stuffed, each ended by CR LF, then ".".
std::string MultiLine(const std::vector<std::string>& lines) {
    std::string answer;
    // Dot-stuffing: ".dot body" goes out as "..dot body", while an empty line stays empty and
    // cannot be mistaken for the end marker.
    for (const std::string& line : lines) answer += (!line.empty() && line[0] == '.' ? "." : "") + line + "\r\n";
    return answer + ".\r\n";
}

}  // namespace

TSmallDisk::TSmallDisk(const std::string& folder, std::size_t bytes) : FFolder(folder) {
    std::string options = "size=" + std::to_string(bytes);
    // Mounting needs privilege; on failure FMounted stays false and Disk() gives null, so the
    // folder stays an ordinary one.
    FMounted = mount("tmpfs", FFolder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

TSmallDisk::~TSmallDisk() {
    // Lazily: a connection of the test that is still open must not keep the disk mounted.
    if (FMounted) umount2(FFolder.c_str(), MNT_DETACH);
}

void TSmallDisk::Fill() {
    std::FILE* filler = std::fopen((FFolder + "/filler").c_str(), "wb");
    if (filler == nullptr) throw std::runtime_error("cannot make the filler file");
    const std::string block(64 * 1024, '\0');
    // Whole 64 KiB blocks go in until a write comes up short, which means the disk is nearly full.
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    // The last octets that a whole block no longer fits.
    while (std::fputc(0, filler) != EOF && std::fflush(filler) == 0) {
    }
    // By now the filler holds every octet the tmpfs could take; Free removes it.
    std::fclose(filler);
}

// The result of remove is ignored, so calling Free without a filler, or twice, does no harm.
void TSmallDisk::Free() { std::remove((FFolder + "/filler").c_str()); }

TFetchWorld::TFetchWorld(bool withEngine, std::size_t diskBytes)
    : FOffline(platform::kConnectionStateVariable, "offline") {
    // The disk is mounted before anything is written, so the engine link and the tables end up on
    // it rather than under it.
    if (diskBytes > 0) FDisk = std::make_unique<TSmallDisk>(FInstall.Path(), diskBytes);
    if (withEngine)
        std::filesystem::create_symlink(testsupport::BuildBinDir() + kEngineFileName,
                                        InstallDirectory() + kEngineFileName);
    shared::SetUpSettingsAndTables(InstallDirectory());
    if (FDisk) {
        // The mail goes to the small disk.
        platform::TSettingsSection::ForWriting(platform::kSectionMain).WriteText("DataDirectory", InstallDirectory());
        // The second set-up runs after DataDirectory points at the install folder, so the mail
        // tables are made on the small disk.
        shared::SetUpSettingsAndTables(InstallDirectory());
    }
}

// Follows the settings, so with a disk of its own this is the install folder.
std::string TFetchWorld::MailDirectory() const { return platform::MailTablesDirectory(); }

TFetchWorld::~TFetchWorld() {
    // Only a binding this world made is undone.
    if (FBound) shared::UnbindEngine();
}

bool TFetchWorld::BindEngine() {
    // Binds at most once, but reloads the engine settings on each call while bound, so settings
    // written since the last call take effect.
    if (!FBound) FBound = shared::BindEngine();
    if (FBound) shared::LoadEngineSettings();
    return FBound;
}

void TFetchWorld::BlockSender(const std::string& sender) {
    if (!BindEngine()) throw std::runtime_error("no engine to record the rule with");
    // Records the rule with the sender and the domain DomainOf takes from it; throws when no
    // engine could be bound.
    shared::EngineBlock(false, sender, proxy::DomainOf(sender), "", 1);
}

int32_t TFetchWorld::AddAccount(const TAccountRow& row) { return WriteAccount(row); }

int32_t WriteAccount(const TAccountRow& row) {
    // A connection of its own, closed when the function returns.
    platform::TDatabase db(platform::MailTablesDirectory(), platform::kMailDatabaseFileName);
    SQLite::Statement insert = db.Prepare(
        "insert into accounts (UserID, Description, \"Email Address\", Pop3ServerName, Pop3UserName, Pop3Password, "
        "Pop3Port, Pop3Timeout, ChkType, ChkIntervalHour, ChkIntervalMinutes, ChkDailyAt, ChkOnStartUp, "
        "ChkOnConnect, LocalUserName, LocalPassword) values (1, :Description, 'me@example.org', :Host, :User, "
        ":Password, :Port, :Timeout, :ChkType, :Hours, :Minutes, :DailyAt, :OnStartUp, :OnConnect, :LocalUser, "
        ":LocalPassword)");
    insert.bind(":Description", row.Description);
    insert.bind(":Host", row.Host);
    insert.bind(":User", row.UserName);
    // The POP3 password is stored through ProtectSecret and the local one as a minimum-strength
    // hash.
    insert.bind(":Password", platform::ProtectSecret(row.Password));
    insert.bind(":Port", row.Port);
    insert.bind(":Timeout", row.TimeoutSeconds);
    insert.bind(":ChkType", row.ChkType);
    insert.bind(":Hours", row.ChkIntervalHour);
    insert.bind(":Minutes", row.ChkIntervalMinutes);
    insert.bind(":DailyAt", row.ChkDailyAt);
    insert.bind(":OnStartUp", row.ChkOnStartUp ? 1 : 0);
    insert.bind(":OnConnect", row.ChkOnConnect ? 1 : 0);
    insert.bind(":LocalUser", row.LocalUserName);
    insert.bind(":LocalPassword", platform::HashPassword(row.LocalPassword, platform::THashStrength::Minimum));
    insert.exec();
    // The row id of the insert on this connection, which is the new account's ID.
    return static_cast<int32_t>(db.Handle().getLastInsertRowid());
}

int32_t TFetchWorld::AddStartUpAccount(uint16_t port) {
    TAccountRow row;
    row.Port = port;
    row.ChkOnStartUp = true;
    return AddAccount(row);
}

void TFetchWorld::SetSpamBoxLogin(const std::string& userName, const std::string& password) {
    // The user row always gets ID 1, the user every account row names.
    platform::TDatabase db(MailDirectory(), platform::kMailDatabaseFileName);
    SQLite::Statement insert = db.Prepare(
        "insert into users (ID, UserName, Password, SpamUserName, SpamPassword) values (1, 'owner', '', :Name, "
        ":Password)");
    insert.bind(":Name", userName);
    insert.bind(":Password", platform::HashPassword(password, platform::THashStrength::Minimum));
    insert.exec();
}

void TFetchWorld::SetPop3Setting(const std::string& name, const std::string& value) {
    // A failed write throws, so a test never goes on under the previous value.
    if (!platform::TSettingsSection::ForWriting(platform::kSectionPop3).WriteText(name, value))
        throw std::runtime_error("cannot write the setting " + name);
}

std::vector<TStoredMessage> TFetchWorld::StoredMessages() const {
    platform::TDatabase db(MailDirectory(), platform::kMailDatabaseFileName);
    SQLite::Statement query = db.Prepare(
        "select ID, AccountID, Size, Data, Subject, Sender, Date, IsSpam, Reason, Score from messages "
        "order by ID");
    std::vector<TStoredMessage> rows;
    while (query.executeStep()) {
        TStoredMessage row;
        row.ID = query.getColumn("ID").getInt();
        row.AccountID = query.getColumn("AccountID").getInt();
        row.Size = query.getColumn("Size").getInt64();
        SQLite::Column data = query.getColumn("Data");
        // Read as a blob with its byte count, so the stored octets come back exactly, CR LF
        // included.
        row.Data.assign(static_cast<const char*>(data.getBlob()), static_cast<std::size_t>(data.getBytes()));
        row.Subject = query.getColumn("Subject").getString();
        row.Sender = query.getColumn("Sender").getString();
        row.Date = query.getColumn("Date").getString();
        row.IsSpam = query.getColumn("IsSpam").getInt() != 0;
        for (auto [name, field] : {std::pair{"Reason", &row.Reason}, std::pair{"Score", &row.Score}})
            if (!query.getColumn(name).isNull()) *field = query.getColumn(name).getInt();
        rows.push_back(std::move(row));
    }
    return rows;
}

int TFetchWorld::LedgerEntries(int32_t accountId) const {
    platform::TDatabase db(MailDirectory(), platform::kMailDatabaseFileName);
    SQLite::Statement query = db.Prepare("select count(*) from fetchledger where AccountID=:AccountID");
    query.bind(":AccountID", accountId);
    // count(*) always yields one row, so the step's result need not be checked.
    query.executeStep();
    return query.getColumn(0).getInt();
}

TScriptedMailbox::TScriptedMailbox(std::vector<std::string> messages) : TScriptedMailbox(messages, {}) {
    // The delegated constructor has already started the server, so the default uids "uid-1",
    // "uid-2", … are filled in under the lock a connection reads them with.
    std::scoped_lock lock(FLock);
    for (std::size_t i = 0; i < FMessages.size(); ++i) FUids.push_back("uid-" + std::to_string(i + 1));
}

TScriptedMailbox::TScriptedMailbox(std::vector<std::string> messages, std::vector<std::string> uids)
    : FMessages(std::move(messages)), FUids(std::move(uids)) {
    // Made last, once the mailbox state it serves exists; each accepted connection runs Serve.
    FServer = std::make_unique<testsupport::TScriptedServer>(
        [this](testsupport::TScriptedConnection& connection) { Serve(connection); });
}

// Seen only by connections that start later, because Serve works on a snapshot taken at its start.
void TScriptedMailbox::Add(std::string message, std::string uid) {
    std::scoped_lock lock(FLock);
    FMessages.push_back(std::move(message));
    FUids.push_back(std::move(uid));
}

// Stops the server, and with it any running Serve, before the members that Serve reads are
// destroyed.
TScriptedMailbox::~TScriptedMailbox() { FServer.reset(); }

void TScriptedMailbox::SetFaults(TMailboxFaults faults) {
    std::scoped_lock lock(FLock);
    FFaults = std::move(faults);
}

std::vector<std::string> TScriptedMailbox::Messages() const {
    std::scoped_lock lock(FLock);
    return FMessages;
}

std::vector<std::string> TScriptedMailbox::Commands() const {
    std::scoped_lock lock(FLock);
    return FCommands;
}

void TScriptedMailbox::Serve(testsupport::TScriptedConnection& c) {
    TMailboxFaults faults;
    std::vector<std::string> messages, uids;
    {
        // Snapshots the faults and the mailbox once, so they stay fixed for the whole connection.
        std::scoped_lock lock(FLock);
        faults = FFaults;
        messages = FMessages;
        uids = FUids;
    }
    // Deletion marks belong to this connection and reach the mailbox only at QUIT.
    std::vector<bool> deleted(messages.size(), false);
    // The message of a command's number argument, or null after "-ERR".
    auto message = [&](const std::string& argument) -> const std::string* {
        // atoi gives 0 for a missing or non-numeric argument, and that is refused like any number
        // outside 1..size or already deleted.
        int number = std::atoi(argument.c_str());
        if (number < 1 || number > static_cast<int>(messages.size()) || deleted[number - 1]) {
            c.Write("-ERR no such message\r\n");
            return nullptr;
        }
        return &messages[number - 1];
    };
    auto sizeOf = [&](int number) {
        // Numbers are 1-based; with UnderstatedSize 2, LIST reports 100 for message 2 whatever its
        // real length.
        return std::to_string(number == faults.UnderstatedSize ? 100 : messages[number - 1].size());
    };
    c.Write("+OK scripted mailbox ready\r\n");
    // A closed client ends the loop without QUIT, so this connection's deletions are dropped.
    while (std::optional<std::string> line = c.ReadLine()) {
        {
            std::scoped_lock lock(FLock);
            FCommands.push_back(*line);
        }
        // Runs on the server thread before the answer and may block, which THeldMailbox relies on.
        if (faults.BeforeAnswer) faults.BeforeAnswer(*line);
        // "RETR 2" gives verb "RETR", argument "2" and number 2; the fault fields default to 0,
        // which never equals a valid message number.
        std::string verb = line->substr(0, line->find(' '));
        std::string argument = verb.size() < line->size() ? line->substr(verb.size() + 1) : "";
        int number = std::atoi(argument.c_str());
        if (verb == "CAPA") {
            // UIDL is offered unless WithoutUidl is set, PIPELINING only when asked for, and STLS
            // never.
            c.Write(std::string("+OK\r\nUSER\r\nTOP\r\n") + (faults.WithoutUidl ? "" : "UIDL\r\n") +
                    (faults.Pipelining ? "PIPELINING\r\n" : "") + ".\r\n");
        } else if (verb == "USER") {
            c.Write("+OK\r\n");
        } else if (verb == "PASS") {
            // USER and PASS check no credentials; only RefuseLogin makes the login fail.
            c.Write(faults.RefuseLogin ? "-ERR [AUTH] Authentication failed.\r\n" : "+OK logged in\r\n");
        } else if (verb == "STAT") {
            std::size_t total = 0;
            for (const std::string& m : messages) total += m.size();
            c.Write("+OK " + std::to_string(messages.size()) + " " + std::to_string(total) + "\r\n");
        } else if (verb == "TOP") {
            // Ends the session with no answer at all.
            if (number == faults.BreakAtTop) return;
            if (const std::string* m = message(argument)) {
                // The line count in "TOP 1 0" is ignored, since atoi reads only the 1; the whole
                // header up to and including the blank line is sent.
                std::vector<std::string> header;
                for (const std::string& l : LinesOf(*m)) {
                    header.push_back(l);
                    if (l.empty()) break;
                }
                c.Write("+OK\r\n" + MultiLine(header));
            }
        } else if ((verb == "LIST" || verb == "UIDL") && argument.empty()) {
            if (verb == "UIDL" && faults.WithoutUidl) {
                c.Write("-ERR unknown command\r\n");
                continue;
            }
            // Deleted messages are left out; LIST gives sizes and UIDL gives uids, in the same
            // numbering.
            std::string listing = "+OK\r\n";
            for (std::size_t i = 0; i < messages.size(); ++i)
                if (!deleted[i])
                    listing += std::to_string(i + 1) + " " + (verb == "LIST" ? sizeOf(i + 1) : uids[i]) + "\r\n";
            c.Write(listing + ".\r\n");
        } else if (verb == "LIST") {
            if (message(argument) != nullptr) c.Write("+OK " + std::to_string(number) + " " + sizeOf(number) + "\r\n");
        } else if (verb == "RETR") {
            // Checked before the number is validated, so any matching number is refused as locked.
            if (number == faults.RefuseRetr) {
                c.Write("-ERR message locked\r\n");
            } else if (const std::string* m = message(argument)) {
                if (number == faults.EndlessRetr) {
                    c.Write("+OK\r\n");
                    const std::string emptyLines(64 * 1024, '\n');
                    // Keeps writing until a write fails, that is until the client closes, then
                    // ends the session.
                    while (c.Write(emptyLines)) {
                    }
                    return;
                }
                if (number == faults.TrickleRetr) {
                    c.Write("+OK\r\n");
                    // The whole dot-stuffed answer goes out one octet every 100 ms; if the client
                    // leaves midway, the session ends.
                    for (char octet : MultiLine(LinesOf(*m))) {
                        if (!c.Write(std::string(1, octet))) return;
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    }
                    continue;
                }
                if (number == faults.SilentInRetr) {
                    c.Write("+OK\r\n" + LinesOf(*m)[0] + "\r\n");
                    // Nothing more until the client gives up.
                    while (c.ReadLine()) {
                    }
                    return;
                }
                // The octet count is that of the raw message, before dot-stuffing.
                c.Write("+OK " + std::to_string(m->size()) + " octets\r\n" + MultiLine(LinesOf(*m)));
            }
        } else if (verb == "DELE") {
            if (message(argument) != nullptr) {
                // Only marks the message, so a second DELE of the same number gets "-ERR".
                deleted[number - 1] = true;
                c.Write("+OK deleted\r\n");
            }
        } else if (verb == "QUIT") {
            std::vector<std::string> kept, keptUids;
            for (std::size_t i = 0; i < messages.size(); ++i) {
                if (deleted[i]) continue;
                kept.push_back(messages[i]);
                keptUids.push_back(uids[i]);
            }
            {
                std::scoped_lock lock(FLock);
                // The only place a connection changes the mailbox: undeleted messages and their
                // uids replace the stored ones.
                FMessages = std::move(kept);
                FUids = std::move(keptUids);
            }
            c.Write("+OK bye\r\n");
            return;
        } else {
            c.Write("-ERR unknown command\r\n");
        }
    }
}

THeldMailbox::THeldMailbox()
    : FReleased(FRelease.get_future().share()), FMailbox({MakeMail("a@good.example", "held", "held@good.example")}) {
    TMailboxFaults faults;
    faults.BeforeAnswer = [this](const std::string& command) {
        if (command != "RETR 1") return;
        FHeld.set_value();
        // The hold lasts at most 30 s even if the test never releases it.
        FReleased.wait_for(std::chrono::seconds(30));
    };
    FMailbox.SetFaults(faults);
}

THeldMailbox::~THeldMailbox() {
    // Releases a hold that is still pending before FMailbox, the first member destroyed, stops its
    // server, and skips a second set_value, which would throw.
    if (FReleased.wait_for(std::chrono::seconds(0)) != std::future_status::ready) FRelease.set_value();
}

bool THeldMailbox::WaitUntilHeld() {
    // Takes FHeld's future, which a promise gives only once, so this may be called once per
    // mailbox.
    return FHeld.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

void THeldMailbox::Release() { FRelease.set_value(); }

std::string MakeMail(const std::string& sender, const std::optional<std::string>& subject, const std::string& id,
                     std::size_t bodySize) {
    std::string mail = "From: " + sender + "\r\nTo: me@example.org\r\n";
    if (subject) mail += "Subject: " + *subject + "\r\n";
    mail += "Date: Tue, 14 May 2024 09:30:00 +0000\r\nMessage-ID: <" + id + ">\r\n\r\n";
    for (int line = 0; mail.size() < bodySize; ++line)
        mail += (line % 5 == 2 ? ".dot " : "body ") + id + " line " + std::to_string(line) + "\r\n";
    return mail;
}

TBeepRecorder::TBeepRecorder() {
    // The handler stays installed until the destructor clears it.
    platform::SetBeepHandler([this](const std::string& reason) {
        std::scoped_lock lock(FLock);
        FReasons.push_back(reason);
    });
}

TBeepRecorder::~TBeepRecorder() { platform::SetBeepHandler(nullptr); }

std::vector<std::string> TBeepRecorder::Take() {
    std::scoped_lock lock(FLock);
    return std::exchange(FReasons, {});
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is checked before the deadline, so a condition that already holds returns true
    // at once, even with a limit of 0.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::optional<std::vector<std::string>> PoplibRetrieveAll(uint16_t port, const std::string& user,
                                                          const std::string& password) {
    testsupport::TTempDir out;
    std::vector<std::string> argv{"/usr/bin/python3",
                                  std::string(VARNOK_PROXY_TEST_DIR) + "/pop3_client.py",
                                  "127.0.0.1",
                                  std::to_string(port),
                                  user,
                                  password,
                                  out.Path()};
    // Asks for RETR of messages 1 to kMaxRetrieved and then QUIT; at most that many are ever
    // collected.
    for (int i = 1; i <= kMaxRetrieved; ++i) argv.push_back("retr:" + std::to_string(i));
    argv.push_back("quit");
    pop3test::TProgramResult result = pop3test::RunProgram(argv);
    // A non-zero exit status of the client gives an empty optional.
    if (result.Status != 0) return std::nullopt;
    std::vector<std::string> messages;
    for (int i = 1; i <= kMaxRetrieved; ++i) {
        std::string file = out.File("retr-" + std::to_string(i) + ".eml");
        // Collection stops at the first missing file, so the messages are those before the first
        // gap.
        if (access(file.c_str(), F_OK) != 0) break;
        messages.push_back(testsupport::ReadFile(file));
    }
    return messages;
}

}  // namespace fetchtest
