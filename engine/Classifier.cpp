#include "engine/Classifier.h"

#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/ByteGrams.h"
#include "engine/EngineModule.h"
#include "engine/Tokenizer.h"
#include "platform/Clock.h"
#include "platform/MailBounds.h"

namespace engine {

namespace {

constexpr const char* kMapTheFile = "PRAGMA mmap_size=67108864";
constexpr const char* kMakeTotals = "INSERT OR IGNORE INTO lessontotals (ID, Junk, Good) VALUES (1, 0, 0)";
constexpr const char* kCreateTables[] = {
    // The earlier classifier's store: its own guesses, learned as if the user had said them.
    "DROP TABLE IF EXISTS tokens",
    "DROP TABLE IF EXISTS tokentotals",
    "DROP TABLE IF EXISTS learned",
    // The 4-gram weights a row each, as this store first kept them: a lesson rewrote most of the table's pages.
    // The weights start afresh; the word counts stay.
    "DROP TABLE IF EXISTS lessongrams",
    "CREATE TABLE IF NOT EXISTS lessontokens (Token TEXT PRIMARY KEY NOT NULL, Junk INTEGER NOT NULL DEFAULT 0, "
    "Good INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS lessontotals (ID INTEGER PRIMARY KEY CHECK (ID = 1), Junk INTEGER NOT NULL, "
    "Good INTEGER NOT NULL)",
    kMakeTotals,
    "CREATE TABLE IF NOT EXISTS lessons (Digest TEXT PRIMARY KEY NOT NULL, IsJunk INTEGER NOT NULL) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS lessonweights (Chunk INTEGER PRIMARY KEY, Weights BLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS keptmail (Digest TEXT PRIMARY KEY NOT NULL, Arrived INTEGER NOT NULL, "
    "Message BLOB NOT NULL) WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS keptmailarrived ON keptmail (Arrived)",
};
constexpr const char* kTables[] = {"lessontokens", "lessontotals", "lessons", "lessonweights", "keptmail"};
// A write that changes nothing: it takes the write lock and dirties no page.
constexpr const char* kTakeWriteLock = "delete from keptmail where 0";
constexpr const char* kSelectTokens = "select Token, Junk, Good from lessontokens";
constexpr const char* kSelectTotals = "select Junk, Good from lessontotals where ID=1";
constexpr const char* kSelectWeights = "select Chunk, Weights from lessonweights";
constexpr const char* kSelectLearned = "select IsJunk from lessons where Digest=:Digest";
constexpr const char* kUpsertToken =
    "insert into lessontokens (Token, Junk, Good) values (:Token, :Junk, :Good) on conflict (Token) do "
    "update set Junk=max(Junk+:Junk, 0), Good=max(Good+:Good, 0)";
constexpr const char* kDropEmptyTokens = "delete from lessontokens where Junk=0 and Good=0";
constexpr const char* kUpdateTotals =
    "update lessontotals set Junk=max(Junk+:Junk, 0), Good=max(Good+:Good, 0) where ID=1";
constexpr const char* kUpsertWeights =
    "insert into lessonweights (Chunk, Weights) values (:Chunk, :Weights) on conflict (Chunk) do update set "
    "Weights=:Weights";
constexpr const char* kRememberLearned =
    "insert into lessons (Digest, IsJunk) values (:Digest, :IsJunk) on conflict (Digest) do update set "
    "IsJunk=:IsJunk";
// The rarest tokens first.
constexpr const char* kPruneTokens =
    "delete from lessontokens where Token in (select Token from lessontokens order by Junk+Good limit :Count)";
constexpr const char* kKnown =
    "select 1 from keptmail where Digest=:Digest union all select 1 from lessons where Digest=:Digest limit 1";
constexpr const char* kInsertKept =
    "insert or ignore into keptmail (Digest, Arrived, Message) select :Digest, :Arrived, :Message where not "
    "exists (select 1 from lessons where Digest=:Digest)";
constexpr const char* kDropKept = "delete from keptmail where Digest=:Digest";
constexpr const char* kOldestKept = "select min(Arrived) from keptmail";
constexpr const char* kCountKept = "select count(*) from keptmail";
constexpr const char* kDueKept = "select Digest, Message from keptmail where Arrived<=:Due order by Arrived";

// Words: Robinson's strength of the prior belief and the belief itself, and the least distance from 0.5 that
// makes a token a clue; at most kMaxClues of the strongest clues decide.
constexpr double kPriorStrength = 0.25;
constexpr double kPriorBelief = 0.5;
constexpr double kMinimumStrength = 0.32;
constexpr std::size_t kMaxClues = 150;
// 4-grams: the step of a lesson, and of kept mail. Chosen by replaying a public corpus in many orders with
// users who correct every mistake and who correct half of the junk they miss (scripts/evaluate.sh).
constexpr double kLessonStep = 20.0;
constexpr double kKeptStep = 10.0;
// A message whose 4-gram probability is already this near its truth teaches the weights nothing: they move
// only on mistakes and near misses, so that the mass of plain good mail does not drown the rarer junk.
constexpr double kNearMiss = 0.02;
// The 4-gram weights are stored as chunks of this many, each a blob of the floats as memory holds them: a
// lesson writes the chunks its 4-grams fall in, a few pages each, and not a row per 4-gram.
constexpr std::size_t kWeightChunk = 4096;
constexpr std::size_t kWeightChunks = kByteGramSlots / kWeightChunk;
constexpr std::size_t kWeightChunkBytes = kWeightChunk * sizeof(float);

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

// A digest of a message: the key under which the store remembers it. It covers what the tokenizer looks at,
// and the length of a message beyond: a message of any size costs no more than that to know again.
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

}  // namespace

TMessageView ViewOf(std::string_view message) { return {TokenHashes(message), ByteGrams(message)}; }

int64_t ClassifierNow() {
    // The evaluation and the tests replay days of mail in seconds.
    if (const char* forced = std::getenv(kClassifierNowVariable); forced != nullptr && forced[0] != '\0')
        return std::strtoll(forced, nullptr, 10);
    return std::chrono::duration_cast<std::chrono::seconds>(platform::SystemClock().Now().time_since_epoch()).count();
}

TClassifier::TClassifier(platform::TDatabase& db) : FDb(db), FWeights(kByteGramSlots) {
    // Its tables are read through a map of the file, not a read call and a copy per page: a lesson looks up
    // hundreds of tokens across the store. The pages are the system's file cache, shared by every engine copy.
    FDb.Execute(kMapTheFile);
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

SQLite::Statement& TClassifier::Query(const char* sql) {
    std::unique_ptr<SQLite::Statement>& statement = FQueries[sql];
    if (statement == nullptr) statement = std::make_unique<SQLite::Statement>(FDb.Prepare(sql));
    return *statement;
}

void TClassifier::Refresh() {
    // The connection learns of another's commit when it reads the file: a read of one row first.
    TOpenQuery(Query(kSelectTotals))->executeStep();
    const int64_t version = DataVersion();
    if (version != FDataVersion || version == -2) Reload();
    FDataVersion = version;
}

void TClassifier::Reload() {
    FCounts.Clear();
    std::fill(FWeights.begin(), FWeights.end(), 0.0f);
    FJunkMessages = FGoodMessages = 0;
    FKeptDue = 0;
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
    SQLite::Statement chunks = FDb.Prepare(kSelectWeights);
    while (chunks.executeStep()) {
        const int64_t chunk = chunks.getColumn(0).getInt64();
        const SQLite::Column weights = chunks.getColumn(1);
        // A chunk of another size or place came from elsewhere: its weights stay 0.
        if (chunk < 0 || static_cast<std::size_t>(chunk) >= kWeightChunks ||
            static_cast<std::size_t>(weights.getBytes()) != kWeightChunkBytes)
            continue;
        std::memcpy(&FWeights[static_cast<std::size_t>(chunk) * kWeightChunk], weights.getBlob(), kWeightChunkBytes);
    }
    SQLite::Statement oldest = FDb.Prepare(kOldestKept);
    if (oldest.executeStep() && !oldest.getColumn(0).isNull()) FKeptDue = oldest.getColumn(0).getInt64() + kKeptFor;
    SQLite::Statement waiting = FDb.Prepare(kCountKept);
    FKeptWaiting = waiting.executeStep() ? waiting.getColumn(0).getInt64() : 0;
}

double TClassifier::WordScore(const std::vector<uint64_t>& tokens) const {
    const double junkMessages = static_cast<double>(FJunkMessages);
    const double goodMessages = static_cast<double>(FGoodMessages);
    if (junkMessages == 0 || goodMessages == 0) return 0.5;
    // How much the counts are worth: each side's count weighs no more than the side learned from fewer
    // messages allows. Two junk messages beside two hundred good ones are two messages of evidence, not
    // two hundred, however often their words occur.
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
        const double n = found->Junk * junkWeight + found->Good * goodWeight;
        const double f = (kPriorStrength * kPriorBelief + n * probability) / (kPriorStrength + n);
        if (std::abs(f - 0.5) >= kMinimumStrength) clues.push_back(f);
    }
    if (clues.empty()) return 0.5;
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
    return (s - h + 1.0) / 2.0;
}

double TClassifier::GramScore(const std::vector<uint32_t>& grams) const {
    if (grams.empty()) return 0.5;
    // Each 4-gram present counts 1; the sum is scaled by the vector's length so that a long message does not
    // speak louder than a short one.
    double sum = 0;
    for (uint32_t slot : grams) sum += FWeights[slot];
    return 1.0 / (1.0 + std::exp(-sum / std::sqrt(static_cast<double>(grams.size()))));
}

template <typename F>
void TClassifier::Writing(F&& body) {
    try {
        platform::TTransaction transaction(FDb);
        // A write takes the database's write lock at once: what is read after it is the latest, and no other
        // connection can commit before this transaction does (which it must not take for another's commit).
        TOpenQuery(Query(kTakeWriteLock))->exec();
        Refresh();
        WritePendingKept();
        body();
        transaction.Commit();
        FPendingKept.clear();
        FDataVersion = DataVersion();
    } catch (...) {
        // Rolled back: what memory learned meanwhile is read again from the store.
        FDataVersion = -1;
        throw;
    }
}

TClassifier::~TClassifier() {
    if (FPendingKept.empty()) return;
    try {
        Writing([] {});
    } catch (...) {
        // A store that cannot be written now loses this evidence, not mail.
    }
}

TClassification TClassifier::Classify(const TMessageView& message, int64_t now) {
    Refresh();
    if (FKeptDue != 0 && FKeptDue <= now) {
        try {
            LearnKept(now);
        } catch (...) {
            // A store that is busy learns the kept mail at a later judgement; the judging goes on.
            Refresh();
        }
    }
    TClassification result;
    // Junk only when both views say so.
    result.Score = std::min(WordScore(message.Tokens), GramScore(message.Grams));
    result.Trusted = FJunkMessages >= kTrustedJunk && FGoodMessages >= kTrustedGood;
    return result;
}

void TClassifier::Keep(std::string_view message, int64_t now) {
    // Full: nothing more is kept (nor its digest taken) until some of what waits is learned.
    if (FKeptWaiting + static_cast<int64_t>(FPendingKept.size()) >= static_cast<int64_t>(kMaxKept)) return;
    const std::string digest = Digest(message);
    // A message judged again is waiting or learned already: known by a read, with no write to the store.
    auto waiting = [&](const TPendingKept& kept) { return kept.Digest == digest; };
    if (std::any_of(FPendingKept.begin(), FPendingKept.end(), waiting)) return;
    {
        TOpenQuery known(Query(kKnown));
        known->bind(":Digest", digest);
        if (known->executeStep()) return;
    }
    FPendingKept.push_back({digest, now, std::string(message.substr(0, kMaxKeptText))});
    if (FKeptDue == 0) FKeptDue = now + kKeptFor;
    if (FPendingKept.size() < kKeptBatch && now - FPendingKept.front().Arrived < kKeptFlushAfter) return;
    Writing([] {});
}

void TClassifier::WritePendingKept() {
    for (const TPendingKept& kept : FPendingKept) {
        TOpenQuery insert(Query(kInsertKept));
        insert->bind(":Digest", kept.Digest);
        insert->bind(":Arrived", kept.Arrived);
        insert->bind(":Message", kept.Message.data(), static_cast<int>(kept.Message.size()));
        FKeptWaiting += insert->exec();
    }
}

void TClassifier::LearnKept(int64_t now) {
    Writing([&] {
        SQLite::Statement due = FDb.Prepare(kDueKept);
        due.bind(":Due", now - kKeptFor);
        std::vector<std::pair<std::string, std::string>> messages;
        while (due.executeStep()) {
            const SQLite::Column message = due.getColumn(1);
            messages.emplace_back(
                due.getColumn(0).getString(),
                std::string(static_cast<const char*>(message.getBlob()), static_cast<std::size_t>(message.getBytes())));
        }
        due.reset();
        for (const auto& [digest, message] : messages) {
            LearnInTransaction(message, digest, false, kKeptStep / kLessonStep);
            TOpenQuery drop(Query(kDropKept));
            drop->bind(":Digest", digest);
            FKeptWaiting -= drop->exec();
        }
        SQLite::Statement oldest = FDb.Prepare(kOldestKept);
        FKeptDue =
            oldest.executeStep() && !oldest.getColumn(0).isNull() ? oldest.getColumn(0).getInt64() + kKeptFor : 0;
    });
}

void TClassifier::Learn(std::string_view message, bool junk) {
    const std::string digest = Digest(message);
    Writing([&] {
        TOpenQuery drop(Query(kDropKept));
        drop->bind(":Digest", digest);
        FKeptWaiting -= drop->exec();
        LearnInTransaction(message, digest, junk, 1.0);
    });
}

void TClassifier::LearnInTransaction(std::string_view message, const std::string& digest, bool junk, double weight) {
    bool known = false, wasJunk = false;
    {
        TOpenQuery learned(Query(kSelectLearned));
        learned->bind(":Digest", digest);
        known = learned->executeStep();
        wasJunk = known && learned->getColumn(0).getInt() != 0;
    }
    // Learned the same way before; or the user has said something of it since it was kept, and that stands.
    if (known && (wasJunk == junk || weight < 1.0)) return;
    // Taken apart only when there is something to learn.
    const std::vector<std::string> tokens = Tokenize(message);
    const std::vector<uint32_t> grams = ByteGrams(message);
    // The user changed their mind: what the message taught the other way is taken back. The 4-gram weights
    // cannot be taken back exactly; they take a lesson's step the new way instead.
    if (known) Count(tokens, wasJunk, -1);
    Count(tokens, junk, +1);
    Step(grams, junk, weight);
    TOpenQuery remember(Query(kRememberLearned));
    remember->bind(":Digest", digest);
    remember->bind(":IsJunk", junk ? 1 : 0);
    remember->exec();
    if (FCounts.Size() > kMaxTokens) Prune();
}

void TClassifier::Count(const std::vector<std::string>& tokens, bool junk, int delta) {
    TOpenQuery upsert(Query(kUpsertToken));
    for (const std::string& token : tokens) {
        upsert->bind(":Token", token);
        upsert->bind(":Junk", junk ? delta : 0);
        upsert->bind(":Good", junk ? 0 : delta);
        upsert->exec();
        upsert->reset();
        const uint64_t hash = TokenHash(token);
        TTokenCount& counts = FCounts[hash];
        uint32_t& count = junk ? counts.Junk : counts.Good;
        count = delta < 0 && count == 0 ? 0 : count + delta;
        if (counts.Junk == 0 && counts.Good == 0) FCounts.Erase(hash);
    }
    if (delta < 0) FDb.Execute(kDropEmptyTokens);
    TOpenQuery totals(Query(kUpdateTotals));
    totals->bind(":Junk", junk ? delta : 0);
    totals->bind(":Good", junk ? 0 : delta);
    totals->exec();
    int64_t& messages = junk ? FJunkMessages : FGoodMessages;
    messages = std::max<int64_t>(0, messages + delta);
}

void TClassifier::Step(const std::vector<uint32_t>& grams, bool junk, double weight) {
    if (grams.empty()) return;
    // One step of logistic regression's gradient: as far as the score was from the truth.
    const double error = (junk ? 1.0 : 0.0) - GramScore(grams);
    if (std::abs(error) < kNearMiss) return;
    const float step = static_cast<float>(kLessonStep * weight * error / std::sqrt(static_cast<double>(grams.size())));
    std::bitset<kWeightChunks> touched;
    for (uint32_t slot : grams) {
        FWeights[slot] += step;
        touched.set(slot / kWeightChunk);
    }
    TOpenQuery upsert(Query(kUpsertWeights));
    for (std::size_t chunk = 0; chunk < kWeightChunks; ++chunk) {
        if (!touched.test(chunk)) continue;
        upsert->bind(":Chunk", static_cast<int64_t>(chunk));
        upsert->bindNoCopy(":Weights", &FWeights[chunk * kWeightChunk], static_cast<int>(kWeightChunkBytes));
        upsert->exec();
        upsert->reset();
    }
}

void TClassifier::Prune() {
    SQLite::Statement prune = FDb.Prepare(kPruneTokens);
    prune.bind(":Count", static_cast<int64_t>(FCounts.Size() - kPrunedTokens));
    prune.exec();
    Reload();
}

TLessonCounts TClassifier::Lessons() {
    Refresh();
    TLessonCounts lessons{FJunkMessages, FGoodMessages, static_cast<int64_t>(FCounts.Size()), 0, 0};
    lessons.Features = std::count_if(FWeights.begin(), FWeights.end(), [](float w) { return w != 0.0f; });
    // The pages of its tables and their indexes, where SQLite can tell them; else the whole file's.
    try {
        std::string sql = "select coalesce(sum(pgsize), 0) from dbstat where name in (";
        for (const char* table : kTables) sql += std::string("'") + table + "',";
        sql += "'keptmailarrived') or name like 'sqlite_autoindex_lesson%' or name like 'sqlite_autoindex_kept%'";
        SQLite::Statement size = FDb.Prepare(sql);
        size.executeStep();
        lessons.StoreBytes = size.getColumn(0).getInt64();
    } catch (const SQLite::Exception&) {
        SQLite::Statement pages = FDb.Prepare("select page_count * page_size from pragma_page_count, pragma_page_size");
        pages.executeStep();
        lessons.StoreBytes = pages.getColumn(0).getInt64();
    }
    return lessons;
}

void TClassifier::Forget() {
    Writing([&] {
        for (const char* table : kTables) FDb.Execute(std::string("delete from ") + table);
        FDb.Execute(kMakeTotals);
        Reload();
    });
}

}  // namespace engine
