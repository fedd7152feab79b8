/*
 * Tests the POP3 mail module directly against fresh mail tables. The tests cover login checks that
 * pick a maildrop and open a session, session numbering, committed deletions, spam-flag moves, the
 * spam-box login, and the cost and caching of password verification. Each test builds accounts and
 * messages through the fixture F, calls the module, and inspects the result. It does so either by
 * taking the opened session out of the module's SessionList under that list's lock, or by querying
 * the database under DatabaseLock. A login that succeeds leaves its session in the list until
 * TakeSession removes it. The timing tests measure the processor time of one thread rather than
 * wall time.
 */
#include "proxy/Pop3ServerModule.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "Pop3TestSupport.h"
#include "platform/Paths.h"
#include "platform/Secrets.h"
#include "platform/Settings.h"
#include "testsupport/VirtualClock.h"

namespace {

using proxy::MaildropEntry;
using proxy::TdmPop3Server;

// Gives each test its own TMailFixture, plus helpers that reach into the module's session list and
// accounts table.
class Pop3ServerModuleTest : public ::testing::Test {
protected:
    // The session CheckLogin opened, taken out of the list.
    std::unique_ptr<proxy::Pop3Session> TakeSession(uint32_t sessionId) {
        // The list is shared with the module, so it is searched and changed only while list.Lock
        // is held.
        auto& list = F.Module().SessionList;
        std::scoped_lock lock(list.Lock);
        for (auto it = list.Items.begin(); it != list.Items.end(); ++it) {
            if ((*it)->SessionId != sessionId) continue;
            // Moving the pointer out and then erasing the slot hands ownership of the session to
            // the caller. A refused login's id 0, or any other unknown id, falls through and
            // returns null.
            auto session = std::move(*it);
            list.Items.erase(it);
            return session;
        }
        return nullptr;
    }
    // Returns the message ids of a session's maildrop in order, and removes the session from the
    // list as it does so. A missing session yields the one-element list {-1}, which an empty
    // maildrop {} cannot be mistaken for.
    std::vector<int32_t> MaildropIds(uint32_t sessionId) {
        std::vector<int32_t> ids;
        auto session = TakeSession(sessionId);
        if (!session) return {-1};
        for (const MaildropEntry& entry : session->Messages) ids.push_back(entry.MessageId);
        return ids;
    }

    // Replaces the stored local password of `account`.
    void StoreLocalPassword(int32_t account, const std::string& stored) {
        // Holding DatabaseLock keeps this update from running in the middle of the module's own
        // statements.
        std::scoped_lock lock(F.Module().DatabaseLock);
        SQLite::Statement update = F.Module().Database().Prepare("update accounts set LocalPassword=:P where ID=:ID");
        update.bind(":P", stored);
        update.bind(":ID", account);
        update.exec();
    }

    // Fresh mail tables and module for each test; every helper and test works through it.
    pop3test::TMailFixture F;
};

using std::chrono::nanoseconds;

// Converts the timespec of `clock` into one nanosecond count; for example, 2 s and 500 ns give
// 2000000500 ns.
nanoseconds CpuTime(clockid_t clock) {
    timespec time{};
    clock_gettime(clock, &time);
    return std::chrono::seconds(time.tv_sec) + nanoseconds(time.tv_nsec);
}

// The processor time that `thread` has used so far.
nanoseconds CpuTimeOf(std::thread& thread) {
    clockid_t clock;
    // This clock counts only the processor time of that other thread, and it can be read from the
    // calling thread.
    pthread_getcpuclockid(thread.native_handle(), &clock);
    return CpuTime(clock);
}

// A hash of `password` that takes most of a second to verify, far longer than reading the login candidates.
std::string SlowHash(const std::string& password) {
    char out[crypto_pwhash_STRBYTES];
    // Uses Argon2id with 50 passes over 32u << 20 = 33554432 bytes. The encoded string carries
    // these parameters, so verifying it costs the same again.
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), 50, 32u << 20, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("hashing failed");
    return out;
}

// Every named statement of the module must prepare against the schema the fixture creates. An
// unknown table or column throws from Prepare, and the failing SQL is printed with the failure.
TEST_F(Pop3ServerModuleTest, EveryStatementPreparesOnTheMailTables) {
    std::scoped_lock lock(F.Module().DatabaseLock);
    for (std::string_view sql :
         {TdmPop3Server::qryGetMessageList, TdmPop3Server::qryGetSpamList, TdmPop3Server::qryGetSingleMsg,
          TdmPop3Server::qryDeleteMsg, TdmPop3Server::qryInsertMsg, TdmPop3Server::qryGetAccount,
          TdmPop3Server::qryGetAccountList, TdmPop3Server::qryUpdateSpamFlag, TdmPop3Server::qryDeleteMessage,
          TdmPop3Server::qryGetUserSpam, TdmPop3Server::qryCheckUsers, TdmPop3Server::qryUpdUserSpam,
          TdmPop3Server::qryInsertUser, TdmPop3Server::qryGetMessageVerdict, TdmPop3Server::qryUpdateReason,
          TdmPop3Server::qryGetDeletedList, TdmPop3Server::qrySetDeletedAt, TdmPop3Server::qryPurgeDeleted})
        EXPECT_NO_THROW(F.Module().Database().Prepare(sql)) << sql;
}

TEST_F(Pop3ServerModuleTest, TheTablesAreThoseOfTheDataFolder) {
    // The data folder comes from the DataDirectory setting. Writing the setting back with its last
    // character (the trailing separator) cut off must still give the same path.
    EXPECT_EQ(platform::MailTablesDirectory(), F.MailDirectory());
    // Without a trailing separator in the setting, the folder is the same.
    platform::TSettingsSection::ForWriting(platform::kSectionMain)
        .WriteText("DataDirectory", F.MailDirectory().substr(0, F.MailDirectory().size() - 1));
    EXPECT_EQ(platform::MailTablesDirectory(), F.MailDirectory());
    // The module works on that folder's mail file.
    F.AddAccount("local", "pw");
    std::scoped_lock lock(F.Module().DatabaseLock);
    EXPECT_EQ(F.Module().Database().Handle().execAndGet("select count(*) from accounts").getInt(), 1);
    // The open database file is the folder followed by kMailDatabaseFileName, and it holds the one
    // account just added.
    EXPECT_EQ(F.Module().Database().Handle().getFilename(), F.MailDirectory() + platform::kMailDatabaseFileName);
}

// Messages are added interleaved across two accounts. An account's maildrop holds only its own
// non-spam messages in the order they were stored, so alice gets a1 then a2, and aSpam is skipped.
TEST_F(Pop3ServerModuleTest, CheckLoginChoosesTheMaildropByTheLoginThatVerifies) {
    int32_t alice = F.AddAccount("alice", "pw-a");
    int32_t bob = F.AddAccount("bob", "pw-b");
    F.AddAccount("both", "same");
    F.AddSpamUser(1, "both", "same");
    int32_t a1 = F.AddMessage(alice, "a1\r\n");
    int32_t aSpam = F.AddMessage(alice, "a-spam\r\n", true);
    int32_t b1 = F.AddMessage(bob, "b1\r\n");
    int32_t bSpam = F.AddMessage(bob, "b-spam\r\n", true);
    int32_t a2 = F.AddMessage(alice, "a2\r\n");

    struct TCase {
        const char* User;
        const char* Password;
        std::vector<int32_t> Maildrop;  // {} with login refused
        bool Refused;
    } cases[] = {
        {"alice", "pw-a", {a1, a2}, false},
        {"bob", "pw-b", {b1}, false},
        // The same name and password as an account's login and as the spam-box login: the account wins.
        {"both", "same", {}, false},
        {"alice", "pw-b", {}, true},
        {"Alice", "pw-a", {}, true},  // names compare with case counting
        {"alice", "PW-A", {}, true},
        {"", "", {}, true},
    };
    for (const TCase& c : cases) {
        // CheckLogin returns 0 for a refusal and a session number otherwise. MaildropIds then
        // takes that session out, so none pile up.
        uint32_t id = F.Module().CheckLogin(c.User, c.Password);
        EXPECT_EQ(id == 0, c.Refused) << c.User << "/" << c.Password;
        if (id != 0) {
            EXPECT_EQ(MaildropIds(id), c.Maildrop) << c.User;
        }
    }

    // The spam-box login alone (its name not shared with an account) sees all spam of the user.
    {
        std::scoped_lock lock(F.Module().DatabaseLock);
        // Renames the spam login of every users row, so that it no longer shares the name of the
        // account "both".
        F.Module().Database().Execute("update users set SpamUserName='spambox'");
    }
    uint32_t spam = F.Module().CheckLogin("spambox", "same");
    ASSERT_NE(spam, 0u);
    auto session = TakeSession(spam);
    // A spam-box session has AccountId 0 and carries the user id. Its maildrop gathers the spam of
    // all the user's accounts: aSpam then bSpam. Ordinals count from 0, and Size is the stored
    // length ("b-spam\r\n" is 8 bytes).
    EXPECT_EQ(session->AccountId, 0);
    EXPECT_EQ(session->UserId, 1);
    ASSERT_EQ(session->Messages.size(), 2u);
    EXPECT_EQ(session->Messages[0].MessageId, aSpam);
    EXPECT_EQ(session->Messages[1].MessageId, bSpam);
    EXPECT_EQ(session->Messages[1].Ordinal, 1);
    EXPECT_EQ(session->Messages[1].Size, 8);
}

TEST_F(Pop3ServerModuleTest, AStoredPasswordThatIsNoHashLetsNobodyIn) {
    int32_t account = F.AddAccount("carol", "pw");
    {
        std::scoped_lock lock(F.Module().DatabaseLock);
        // Stores the clear password itself in place of an encoded hash.
        F.Module().Database().Execute("update accounts set LocalPassword='pw' where ID=" + std::to_string(account));
    }
    EXPECT_EQ(F.Module().CheckLogin("carol", "pw"), 0u);
}

// Because 0 means refused, numbering starts at 1. Starting from 4294967290, the module hands out
// 4294967290 and 4294967291 (FFFFFFFB), and then 1 again. The six remaining sessions are 1, 2, 3,
// 4294967290, 4294967291 and the second 1.
TEST_F(Pop3ServerModuleTest, SessionNumbersStartAtOneAndWrapAfterFFFFFFFB) {
    F.AddAccount("alice", "pw");
    EXPECT_EQ(F.Module().CheckLogin("alice", "pw"), 1u);
    EXPECT_EQ(F.Module().CheckLogin("alice", "pw"), 2u);
    EXPECT_EQ(F.Module().CheckLogin("alice", "wrong"), 0u);
    EXPECT_EQ(F.Module().CheckLogin("alice", "pw"), 3u);  // a refused login uses no number
    {
        std::scoped_lock lock(F.Module().DatabaseLock);
        // NextSessionId is changed while holding DatabaseLock.
        F.Module().NextSessionId = 4294967290u;
    }
    EXPECT_EQ(F.Module().CheckLogin("alice", "pw"), 4294967290u);
    EXPECT_EQ(F.Module().CheckLogin("alice", "pw"), 4294967291u);
    EXPECT_EQ(F.Module().CheckLogin("alice", "pw"), 1u);
    std::scoped_lock lock(F.Module().SessionList.Lock);
    EXPECT_EQ(F.Module().SessionList.Items.size(), 6u);
}

TEST_F(Pop3ServerModuleTest, CommitDeletionsDeletesOnlyTheMarkedMessages) {
    int32_t account = F.AddAccount("alice", "pw");
    std::vector<int32_t> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(F.AddMessage(account, "m" + std::to_string(i) + "\r\n"));
    auto session = TakeSession(F.Module().CheckLogin("alice", "pw"));
    session->Messages[1].Deleted = true;
    session->Messages[3].Deleted = true;
    // Deletes the stored messages of the entries marked Deleted and drops those entries from the
    // vector. The unmarked ones keep their order.
    F.Module().CommitDeletions(session->Messages);

    EXPECT_TRUE(F.MessageStored(ids[0]));
    EXPECT_FALSE(F.MessageStored(ids[1]));
    EXPECT_TRUE(F.MessageStored(ids[2]));
    EXPECT_FALSE(F.MessageStored(ids[3]));
    ASSERT_EQ(session->Messages.size(), 2u);
    EXPECT_EQ(session->Messages[0].MessageId, ids[0]);
    EXPECT_EQ(session->Messages[1].MessageId, ids[2]);
}

TEST_F(Pop3ServerModuleTest, SetSpamFlagMovesAMessageBetweenInboxAndSpamBoxAndDeleteMessageRemovesIt) {
    int32_t account = F.AddAccount("alice", "pw");
    F.AddSpamUser(1, "spam", "spw");
    int32_t good = F.AddMessage(account, "good\r\n");
    int32_t junk = F.AddMessage(account, "junk\r\n", true);

    // Setting the flag moves "good" into the spam box, and clearing it moves "junk" into the
    // inbox. Both logins below confirm the swap.
    F.Module().SetSpamFlag(good, true);
    F.Module().SetSpamFlag(junk, false);
    EXPECT_EQ(MaildropIds(F.Module().CheckLogin("alice", "pw")), std::vector<int32_t>{junk});
    EXPECT_EQ(MaildropIds(F.Module().CheckLogin("spam", "spw")), std::vector<int32_t>{good});

    F.Module().DeleteMessage(good);
    EXPECT_FALSE(F.MessageStored(good));
    EXPECT_TRUE(F.MessageStored(junk));
}

TEST_F(Pop3ServerModuleTest, SpamBoxLoginIsMadeKeptAndReadBack) {
    std::string name = "x", password = "y";
    // With no users row, both outputs are cleared ("x" and "y" become empty).
    F.Module().GetSpamBoxLogin(1, name, password);
    EXPECT_EQ(name, "");
    EXPECT_EQ(password, "");

    // A fresh installation has no users row: the first setting makes it, so that the login works.
    F.Module().SetSpamBoxLogin(1, "junkbox", "secret");
    F.Module().GetSpamBoxLogin(1, name, password);
    EXPECT_EQ(name, "junkbox");
    // The spam-box password is stored as a hash that verifies against the typed text, not as the
    // text itself.
    EXPECT_TRUE(platform::IsPasswordHash(password)) << password;
    EXPECT_TRUE(platform::VerifyPassword(password, "secret"));
    uint32_t session = F.Module().CheckLogin("junkbox", "secret");
    EXPECT_NE(session, 0u);
    TakeSession(session);

    // An empty password changes only the name.
    const std::string storedHash = password;
    F.Module().SetSpamBoxLogin(1, "renamed", "");
    F.Module().GetSpamBoxLogin(1, name, password);
    EXPECT_EQ(name, "renamed");
    EXPECT_EQ(password, storedHash);
    EXPECT_EQ(F.Module().CheckLogin("junkbox", "secret"), 0u);
    EXPECT_NE(F.Module().CheckLogin("renamed", "secret"), 0u);

    // Another user's row is made apart; the first stays as it was.
    F.Module().SetSpamBoxLogin(2, "other", "");
    F.Module().GetSpamBoxLogin(2, name, password);
    EXPECT_EQ(name, "other");
    EXPECT_EQ(password, "");
    F.Module().GetSpamBoxLogin(1, name, password);
    EXPECT_EQ(name, "renamed");
}

// One thread runs CheckLogin against a slow hash while the main thread waits until that thread has
// used 50 ms of processor time. By then it is verifying, and try_lock must still succeed.
TEST_F(Pop3ServerModuleTest, TheHashIsVerifiedWithoutDatabaseLock) {
    StoreLocalPassword(F.AddAccount("alice", "pw"), SlowHash("pw"));
    std::atomic<bool> done{false};
    std::thread login([&] {
        EXPECT_EQ(F.Module().CheckLogin("alice", "wrong"), 0u);
        done = true;
    });
    // Once the login has used a good deal of processor time it verifies the hash: the candidates are read in
    // a small part of that.
    while (!done && CpuTimeOf(login) < std::chrono::milliseconds(50))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool taken = F.Module().DatabaseLock.try_lock();
    // `done` is read after try_lock. If it is still false, the lock was taken while the
    // verification was running.
    bool verifying = !done;
    if (taken) F.Module().DatabaseLock.unlock();
    // The thread is joined before any ASSERT can return from the test, because destroying a
    // joinable std::thread terminates the program.
    login.join();
    ASSERT_TRUE(verifying) << "the verification ended before the test looked";
    EXPECT_TRUE(taken) << "another thread can take DatabaseLock while a verification runs";
}

TEST_F(Pop3ServerModuleTest, AnUnknownUserOrAStoredClearTextCostsAsMuchAsAWrongPassword) {
    // The hash of the strength that the system stores.
    StoreLocalPassword(F.AddAccount("alice", "pw"), platform::HashPassword("pw"));
    StoreLocalPassword(F.AddAccount("carol", "pw"), "pw");
    auto cost = [&](const std::string& user) {
        nanoseconds before = CpuTime(CLOCK_THREAD_CPUTIME_ID);
        EXPECT_EQ(F.Module().CheckLogin(user, "wrong"), 0u) << user;
        return CpuTime(CLOCK_THREAD_CPUTIME_ID) - before;
    };
    // The first refusal creates the dummy hash, and its one-time cost is kept out of the
    // measurement.
    cost("nobody");  // the first refusal of an unknown user makes the dummy hash
    const nanoseconds wrongPassword = cost("alice");
    for (const char* user : {"nobody", "carol"}) {
        nanoseconds spent = cost(user);
        // Each cost must lie within a factor of two of a wrong password's cost; for example, with
        // 100 ms for "alice", between 50 and 200 ms.
        EXPECT_GT(spent, wrongPassword / 2) << user;
        EXPECT_LT(spent, wrongPassword * 2) << user;
    }
}

// The first correct login verifies the hash. A repeat with the same password costs under a tenth
// of that, while a wrong password costs over half again.
TEST_F(Pop3ServerModuleTest, ARepeatedLoginCostsNoVerificationButAWrongPasswordAlwaysDoes) {
    StoreLocalPassword(F.AddAccount("alice", "pw"), SlowHash("pw"));
    auto cost = [&](const std::string& password, bool admitted) {
        nanoseconds before = CpuTime(CLOCK_THREAD_CPUTIME_ID);
        uint32_t session = F.Module().CheckLogin("alice", password);
        nanoseconds spent = CpuTime(CLOCK_THREAD_CPUTIME_ID) - before;
        EXPECT_EQ(session != 0, admitted) << password;
        // Also called after the refused login, where id 0 finds no session and returns null.
        TakeSession(session);
        return spent;
    };
    const nanoseconds first = cost("pw", true);
    EXPECT_LT(cost("pw", true), first / 10);
    EXPECT_GT(cost("wrong", false), first / 2);
    EXPECT_LT(cost("pw", true), first / 10);
}

// CheckKnownLogin admits only a name and password that CheckLogin has already verified against the
// currently stored hash. Case changes, a trailing space or an empty password are refused by both
// checks.
TEST_F(Pop3ServerModuleTest, ALoginIsKnownOnlyAfterItsVerificationWithThatPasswordAndThatStoredHash) {
    const int32_t alice = F.AddAccount("alice", "pw");
    const int32_t message = F.AddMessage(alice, "m\r\n");
    EXPECT_EQ(F.Module().CheckKnownLogin("alice", "pw"), 0u) << "not verified yet";
    EXPECT_NE(TakeSession(F.Module().CheckLogin("alice", "pw")), nullptr);
    EXPECT_EQ(MaildropIds(F.Module().CheckKnownLogin("alice", "pw")), std::vector<int32_t>{message});
    for (const auto& [user, password] :
         {std::pair{"alice", "PW"}, std::pair{"alice", "pw "}, std::pair{"alice", ""}, std::pair{"Alice", "pw"}}) {
        EXPECT_EQ(F.Module().CheckKnownLogin(user, password), 0u) << user << "/" << password;
        EXPECT_EQ(F.Module().CheckLogin(user, password), 0u) << user << "/" << password;
    }

    // A changed password: the old one is refused at once, the new one is verified first.
    StoreLocalPassword(alice, platform::HashPassword("new", platform::THashStrength::Minimum));
    EXPECT_EQ(F.Module().CheckKnownLogin("alice", "pw"), 0u);
    EXPECT_EQ(F.Module().CheckLogin("alice", "pw"), 0u);
    EXPECT_EQ(F.Module().CheckKnownLogin("alice", "new"), 0u);
    EXPECT_NE(TakeSession(F.Module().CheckLogin("alice", "new")), nullptr);
    EXPECT_NE(TakeSession(F.Module().CheckKnownLogin("alice", "new")), nullptr);
    // The same password stored anew (with a new salt) is verified again too.
    StoreLocalPassword(alice, platform::HashPassword("new", platform::THashStrength::Minimum));
    // The new salt gives a different stored hash, so the earlier verification of "new" no longer
    // counts.
    EXPECT_EQ(F.Module().CheckKnownLogin("alice", "new"), 0u);
}

// The spam-box login is verified and known. An account with the same name and password is then
// added ahead of it. CheckKnownLogin refuses because that earlier candidate was never verified,
// and CheckLogin picks the account.
TEST_F(Pop3ServerModuleTest, AKnownLoginOfALaterCandidateDoesNotPassOverAnEarlierOne) {
    F.AddSpamUser(1, "both", "same");
    auto spamBox = TakeSession(F.Module().CheckLogin("both", "same"));
    ASSERT_NE(spamBox, nullptr);
    EXPECT_EQ(spamBox->AccountId, 0);
    // An account's login of the same name and password comes first, and it was never verified.
    const int32_t account = F.AddAccount("both", "same");
    EXPECT_EQ(F.Module().CheckKnownLogin("both", "same"), 0u);
    auto session = TakeSession(F.Module().CheckLogin("both", "same"));
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->AccountId, account);
}

TEST_F(Pop3ServerModuleTest, AKnownLoginIsForgottenAfterItsLifetime) {
    const platform::TClockTime start = testsupport::LocalClockTime(2024, 5, 1, 10, 0);
    testsupport::TVirtualClock clock(start);
    F.Module().SetClock(clock);
    F.AddAccount("alice", "pw");
    EXPECT_NE(TakeSession(F.Module().CheckLogin("alice", "pw")), nullptr);
    // One second before kLifetime has passed, the verified login is still known. At exactly
    // kLifetime it is forgotten.
    clock.JumpTo(start + proxy::TLoginCache::kLifetime - std::chrono::seconds(1), 0);
    EXPECT_NE(TakeSession(F.Module().CheckKnownLogin("alice", "pw")), nullptr);
    clock.JumpTo(start + proxy::TLoginCache::kLifetime, 0);
    EXPECT_EQ(F.Module().CheckKnownLogin("alice", "pw"), 0u);
}

}  // namespace
