#include "engine/Classifier.h"

#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>

#include "engine/Tokenizer.h"
#include "platform/Clock.h"
#include "platform/MailBounds.h"

namespace engine {

namespace {

constexpr const char* kCreateTables[] = {
    "CREATE TABLE IF NOT EXISTS tokens (Token TEXT PRIMARY KEY NOT NULL, Junk INTEGER NOT NULL DEFAULT 0, "
    "Good INTEGER NOT NULL DEFAULT 0, Seen INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS tokentotals (ID INTEGER PRIMARY KEY CHECK (ID = 1), Junk INTEGER NOT NULL, "
    "Good INTEGER NOT NULL)",
    "INSERT OR IGNORE INTO tokentotals (ID, Junk, Good) VALUES (1, 0, 0)",
    "CREATE TABLE IF NOT EXISTS learned (Digest TEXT PRIMARY KEY NOT NULL, IsJunk INTEGER NOT NULL) WITHOUT ROWID",
};
constexpr const char* kSelectTokens = "select Token, Junk, Good from tokens";
constexpr const char* kSelectTotals = "select Junk, Good from tokentotals where ID=1";
constexpr const char* kSelectLearned = "select IsJunk from learned where Digest=:Digest";
constexpr const char* kUpsertToken =
    "insert into tokens (Token, Junk, Good, Seen) values (:Token, :Junk, :Good, :Seen) on conflict (Token) do "
    "update set Junk=max(Junk+:Junk, 0), Good=max(Good+:Good, 0), Seen=max(Seen, :Seen)";
constexpr const char* kDropEmptyTokens = "delete from tokens where Junk=0 and Good=0";
constexpr const char* kUpdateTotals =
    "update tokentotals set Junk=max(Junk+:Junk, 0), Good=max(Good+:Good, 0) where ID=1";
constexpr const char* kRememberLearned =
    "insert into learned (Digest, IsJunk) values (:Digest, :IsJunk) on conflict (Digest) do update set "
    "IsJunk=:IsJunk";
// The rarest tokens first, and among them those learned longest ago.
constexpr const char* kPruneTokens =
    "delete from tokens where Token in (select Token from tokens order by Junk+Good, Seen limit :Count)";

// Robinson's strength of the prior belief and the belief itself, and the least distance from 0.5 that makes a
// token a clue; at most kMaxClues of the strongest clues decide. Chosen by replaying a public corpus in date
// order with a user who corrects every mistake (scripts/evaluate.sh), for the fewest good messages taken
// for junk: a mistake there costs the user most.
constexpr double kPriorStrength = 0.25;
constexpr double kPriorBelief = 0.5;
constexpr double kMinimumStrength = 0.32;
constexpr std::size_t kMaxClues = 150;

// The probability that a chi-square variable of `freedom` (even) degrees exceeds `x`.
double Chi2Q(double x, int freedom) {
    double m = x / 2.0;
    double sum = std::exp(-m);
    double term = sum;
    for (int i = 1; i < freedom / 2; ++i) {
        term *= m / i;
        sum += term;
    }
    return std::min(sum, 1.0);
}

// A digest of a message: the key under which the learned table remembers it. It covers what the tokenizer looks
// at, and the length of a message beyond: a message of any size costs no more than that to know again.
std::string Digest(std::string_view message) {
    unsigned char hash[16];
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, sizeof hash);
    const std::string_view looked = message.substr(0, platform::kMaxParsedOctets);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(looked.data()), looked.size());
    if (message.size() > looked.size()) {
        const std::string length = "\n" + std::to_string(message.size());
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(length.data()), length.size());
    }
    crypto_generichash_final(&state, hash, sizeof hash);
    char hex[2 * sizeof hash + 1];
    sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
    return hex;
}

int64_t Today() {
    return std::chrono::duration_cast<std::chrono::hours>(platform::SystemClock().Now().time_since_epoch()).count() /
           24;
}

}  // namespace

TClassifier::TClassifier(platform::TDatabase& db) : FDb(db) {
    platform::TTransaction transaction(FDb);
    for (const char* sql : kCreateTables) FDb.Execute(sql);
    transaction.Commit();
}

int64_t TClassifier::DataVersion() {
    // What PRAGMA data_version answers, without a statement, and counting this connection's commits too. The
    // connection learns of another's commit when it next reads the file: call it after a read.
    unsigned int version = 0;
    if (sqlite3_file_control(FDb.Handle().getHandle(), "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK)
        return -2;
    return version;
}

void TClassifier::Refresh() {
    const int64_t version = DataVersion();
    if (version != FDataVersion || version == -2) Reload();
    FDataVersion = version;
}

void TClassifier::Reload() {
    FCounts.Clear();
    SQLite::Statement totals = FDb.Prepare(kSelectTotals);
    if (totals.executeStep()) {
        FJunkMessages = totals.getColumn(0).getInt64();
        FGoodMessages = totals.getColumn(1).getInt64();
    }
    SQLite::Statement tokens = FDb.Prepare(kSelectTokens);
    while (tokens.executeStep()) {
        const SQLite::Column token = tokens.getColumn(0);
        const uint64_t hash = TokenHash(
            std::string_view(static_cast<const char*>(token.getBlob()), static_cast<std::size_t>(token.getBytes())));
        // The tokenizer makes no token of hash 0 (it marks an empty slot); a row of one came from elsewhere.
        if (hash == 0) continue;
        TTokenCount& counts = FCounts[hash];
        counts.Junk += static_cast<uint32_t>(tokens.getColumn(1).getInt64());
        counts.Good += static_cast<uint32_t>(tokens.getColumn(2).getInt64());
    }
}

bool TClassifier::Untrained() {
    Refresh();
    return FJunkMessages + FGoodMessages == 0;
}

TClassification TClassifier::Classify(const std::vector<uint64_t>& tokens) {
    Refresh();
    TClassification result;
    // Having learned junk and no good mail, it would take for junk every message that shares the words and
    // header fields of all mail: two messages blocked would send the next fetch whole to the spam box.
    if (FJunkMessages == 0 || FGoodMessages == 0) {
        result.OneSided = FJunkMessages + FGoodMessages > 0;
        return result;
    }
    const double junkMessages = static_cast<double>(FJunkMessages);
    const double goodMessages = static_cast<double>(FGoodMessages);
    const double junkWeight = std::min(goodMessages / junkMessages, 1.0);
    const double goodWeight = std::min(junkMessages / goodMessages, 1.0);
    std::vector<double> clues;
    for (uint64_t token : tokens) {
        const TTokenCount* found = FCounts.Find(token);
        if (found == nullptr) continue;
        const double junkRatio = std::min(1.0, found->Junk / junkMessages);
        const double goodRatio = std::min(1.0, found->Good / goodMessages);
        if (junkRatio + goodRatio == 0) continue;
        const double probability = junkRatio / (junkRatio + goodRatio);
        // How much the counts are worth: each side's count weighs no more than the side learned from fewer
        // messages allows. Two junk messages beside two hundred good ones are two messages of evidence, not
        // two hundred, however often their words occur.
        const double n = found->Junk * junkWeight + found->Good * goodWeight;
        const double f = (kPriorStrength * kPriorBelief + n * probability) / (kPriorStrength + n);
        if (std::abs(f - 0.5) >= kMinimumStrength) clues.push_back(f);
    }
    if (clues.empty()) return result;
    if (clues.size() > kMaxClues) {
        std::nth_element(clues.begin(), clues.begin() + kMaxClues, clues.end(),
                         [](double a, double b) { return std::abs(a - 0.5) > std::abs(b - 0.5); });
        clues.resize(kMaxClues);
    }
    double logGood = 0, logJunk = 0;
    for (double f : clues) {
        logGood += std::log(std::max(f, 1e-12));
        logJunk += std::log(std::max(1.0 - f, 1e-12));
    }
    const int freedom = 2 * static_cast<int>(clues.size());
    const double h = 1.0 - Chi2Q(-2.0 * logGood, freedom);
    const double s = 1.0 - Chi2Q(-2.0 * logJunk, freedom);
    result.Score = (s - h + 1.0) / 2.0;
    result.Clues = static_cast<int>(clues.size());
    return result;
}

void TClassifier::Learn(std::string_view message, bool junk) {
    const std::string digest = Digest(message);
    const int64_t today = Today();
    platform::TTransaction transaction(FDb);
    SQLite::Statement learned = FDb.Prepare(kSelectLearned);
    learned.bind(":Digest", digest);
    const bool known = learned.executeStep();
    const bool wasJunk = known && learned.getColumn(0).getInt() != 0;
    learned.reset();
    // After the transaction's first read, the connection has seen every commit before it, and none can come
    // between what it reads now and this one's own commit (which it must not take for another's).
    Refresh();
    if (known && wasJunk == junk) return;
    // Taken apart only when there is something to learn: judging an unsure message again learns nothing.
    const std::vector<std::string> tokens = Tokenize(message);
    // The user changed their mind: what the message taught the other way is taken back.
    if (known) Count(tokens, wasJunk, -1, today);
    Count(tokens, junk, +1, today);
    SQLite::Statement remember = FDb.Prepare(kRememberLearned);
    remember.bind(":Digest", digest);
    remember.bind(":IsJunk", junk ? 1 : 0);
    remember.exec();
    if (FCounts.Size() > kMaxTokens) Prune();
    transaction.Commit();
    FDataVersion = DataVersion();
}

void TClassifier::Count(const std::vector<std::string>& tokens, bool junk, int delta, int64_t today) {
    SQLite::Statement upsert = FDb.Prepare(kUpsertToken);
    for (const std::string& token : tokens) {
        upsert.bind(":Token", token);
        upsert.bind(":Junk", junk ? delta : 0);
        upsert.bind(":Good", junk ? 0 : delta);
        upsert.bind(":Seen", today);
        upsert.exec();
        upsert.reset();
        const uint64_t hash = TokenHash(token);
        TTokenCount& counts = FCounts[hash];
        uint32_t& count = junk ? counts.Junk : counts.Good;
        count = delta < 0 && count == 0 ? 0 : count + delta;
        if (counts.Junk == 0 && counts.Good == 0) FCounts.Erase(hash);
    }
    if (delta < 0) FDb.Execute(kDropEmptyTokens);
    SQLite::Statement totals = FDb.Prepare(kUpdateTotals);
    totals.bind(":Junk", junk ? delta : 0);
    totals.bind(":Good", junk ? 0 : delta);
    totals.exec();
    int64_t& messages = junk ? FJunkMessages : FGoodMessages;
    messages = std::max<int64_t>(0, messages + delta);
}

void TClassifier::Prune() {
    SQLite::Statement prune = FDb.Prepare(kPruneTokens);
    prune.bind(":Count", static_cast<int64_t>(FCounts.Size() - kPrunedTokens));
    prune.exec();
    Reload();
}

}  // namespace engine
