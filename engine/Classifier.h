#pragma once
// The content classifier. It learns only what the user says and what the user's behaviour confirms, never
// what it merely guessed:
//   - a lesson: the user blocked a message, moved it into or out of the spam box, released or unblocked it
//     (LearnMessage); learning the same message the other way later takes the first lesson back;
//   - kept mail: a message that reached the user's good mail, that the classifier did not call unsure, and
//     that the user left there for kKeptFor without blocking it is learned as good. Unsure mail is never
//     kept: it is where the junk that a user leaves alone mostly is, and junk learned as good poisons the
//     store. A user who leaves some junk in the inbox still teaches it some junk as good; such evidence
//     therefore moves the 4-gram weights half as far as a lesson does.
// Replayed over a public corpus (scripts/evaluate.sh), keeping no unsure mail raised the share of junk caught
// for a user who blocks only every second junk message missed from 71-77% to 74-82% in shuffled orders.
// Junk that the user leaves in the spam box is not learned: taken as kept junk, it moved the figures along the
// same curve (fewer false positives, less junk caught) and ranked worse for that lazy user.
//
// It judges a message by two views, and the score is the lesser of the two: junk only when both say so.
//   - its words (Tokenizer.h), with Robinson's token probabilities combined by Fisher's chi-square method,
//     as SpamBayes does;
//   - the byte 4-grams of the start of its header and body (ByteGrams.h), by online logistic regression,
//     whose weights move only on mistakes and near misses (kNearMiss): the plain good mail kept by the
//     thousand would otherwise rewrite them each time for nothing. Moving on every lesson ranked no better.
// In a replay with every lesson given, the lesser of the two let fewer good messages into the spam box than their
// mean at the same share of junk caught. Replayed with the users of scripts/evaluate.sh at the default threshold of
// 90%, the careful user's shuffled orders caught 88-89% of the junk with 10-13 false positives of 4,150 and a
// (1-ROCA)% of 0.18-0.23, about as the mean did; the false positives left are newsletters that both views
// score high. A threshold of 95% gave fewer of both (date order: 71% caught, 10 false positives, against 74%
// and 12) and was no nearer to being ahead of bogofilter on both counts.
//
// A safe start: until it has learned kTrustedJunk junk and kTrustedGood good messages it calls nothing junk
// (it still scores, so that the user sees what it would say). Kept mail is its only good evidence then.
//
// Its store lives in the engine's database in the data folder, beside the rules:
//   lessontokens (Token, Junk, Good)       how many junk and good messages learned held the token
//   lessontotals (ID = 1, Junk, Good)      how many junk and good messages were learned
//   lessons (Digest, IsJunk)               what each message learned (by a hash of what the tokenizer looks
//                                          at, and of its length beyond) was learned as
//   lessonweights (Chunk, Weights)         the 4-gram weights, 4,096 floats a row as memory holds them
//   keptmail (Digest, Arrived, Message)    good mail waiting for kKeptFor to pass, cut to kMaxKeptText octets
// A store of 4-gram weights a row each (lessongrams), as an earlier version kept them, is dropped: a lesson
// rewrote most of that table's pages.
// The store of the classifier before these (tokens, tokentotals, learned) had learned its own guesses as if
// the user had said them, and cannot be told apart from what the user said: it is dropped, and learning
// starts afresh.
// The proxy, the main window and the add-in each have their own engine copy and connection: every learning
// is one write transaction, and a copy notices another's commits (PRAGMA data_version) before it judges.
// The store is bounded: above kMaxTokens the rarest tokens go first, the 4-gram weights have a fixed number
// of slots, and about kMaxKept messages wait as kept mail: beyond it nothing more is kept until some of it was
// learned (two engine copies that keep mail at once can each add a batch more). A first look at a mailbox of
// thousands thus writes no more than that; keeping each and trimming the oldest wrote them all.
// Kept mail reaches the store kKeptBatch messages at a time, with the next write transaction, or once the first
// has waited kKeptFlushAfter: a write transaction per judged message cost more than the judging. A crash can lose
// what waits in memory; that is evidence the classifier never gets, never mail.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/TokenTable.h"
#include "platform/TableStore.h"

namespace engine {

// A message's score: 0 (good) to 1 (junk).
struct TClassification {
    double Score = 0.5;
    // It has learned enough of both kinds to be trusted with a junk verdict.
    bool Trusted = false;
};

// What the classifier has learned, for the user to see.
struct TLessonCounts {
    int64_t Junk = 0, Good = 0;  // messages learned as junk and as good
    int64_t Tokens = 0;          // words kept
    int64_t Features = 0;        // 4-gram weights that are not zero
    int64_t StoreBytes = 0;      // what its tables take in the database file
};

// A message as the classifier sees it: its words and its 4-grams.
struct TMessageView {
    std::vector<uint64_t> Tokens;  // TokenHash of each distinct word
    std::vector<uint32_t> Grams;   // ByteGrams
};
// Takes `message` apart. Thread-safe; call it outside the engine's lock.
TMessageView ViewOf(std::string_view message);

// The time the classifier goes by, in seconds since 1970: the system clock, or the value of the environment
// variable kClassifierNowVariable where it is set (the evaluation and the tests replay days in seconds).
inline constexpr const char* kClassifierNowVariable = "VARNOK_CLASSIFIER_NOW";
int64_t ClassifierNow();

// Not thread-safe: its engine copy's EngineLock serialises every call. Every call that reads or writes the
// store throws when the database fails.
class TClassifier {
public:
    // The safe start: lessons of each kind before it calls anything junk.
    static constexpr int64_t kTrustedJunk = 20;
    static constexpr int64_t kTrustedGood = 30;
    // How long good mail stays in the inbox untouched before it counts as the user's: long enough for a user
    // who reads mail every day or two to have blocked the junk among it.
    static constexpr int64_t kKeptFor = 2 * 24 * 3600;  // seconds
    // Messages waiting at most: good mail beyond it is not kept until some of what waits is learned.
    static constexpr std::size_t kMaxKept = 2000;
    static constexpr std::size_t kKeptBatch = 32;
    static constexpr int64_t kKeptFlushAfter = 30;  // seconds
    static constexpr std::size_t kMaxKeptText = 64 * 1024;
    // The most tokens kept; a learning that passes it prunes the store back to kPrunedTokens.
    static constexpr std::size_t kMaxTokens = 300000;
    static constexpr std::size_t kPrunedTokens = 250000;

    // Makes the tables when missing and drops those of the earlier classifier.
    explicit TClassifier(platform::TDatabase& db);
    // Writes the kept mail that waits in memory.
    ~TClassifier();
    TClassifier(const TClassifier&) = delete;
    TClassifier& operator=(const TClassifier&) = delete;

    // The score of a message. Learns the kept mail that has waited long enough (`now`: seconds since 1970)
    // first.
    TClassification Classify(const TMessageView& message, int64_t now);
    // A message that reached the user's good mail: learned as good once it has been left there for
    // kKeptFor, unless the user says otherwise before.
    void Keep(std::string_view message, int64_t now);
    // Learns what the user says of `message`; a message learned the other way before is first taken back,
    // one learned the same way is left as it is, and one waiting as kept mail waits no longer.
    void Learn(std::string_view message, bool junk);
    TLessonCounts Lessons();
    // Empties the store: every lesson, weight and waiting message.
    void Forget();

private:
    // Reads the store again when another connection has changed the database since it was read.
    void Refresh();
    void Reload();
    // The statement of `sql` (one of the classifier's constants), prepared at its first use. REQUIRES: reset
    // before EngineLock is released (TOpenQuery does it).
    SQLite::Statement& Query(const char* sql);
    int64_t DataVersion();
    // Runs `body` in a write transaction that holds the database's write lock from its start, with the store
    // in memory refreshed; when it fails, memory is read again at the next use.
    template <typename F>
    void Writing(F&& body);
    // Writes FPendingKept into the store. REQUIRES: a write transaction.
    void WritePendingKept();
    // Learns `message` (whose digest is `digest`) with `weight` (1 a lesson, less for kept mail). REQUIRES:
    // a write transaction, and Refresh() after its first read.
    void LearnInTransaction(std::string_view message, const std::string& digest, bool junk, double weight);
    void Count(const std::vector<std::string>& tokens, bool junk, int delta);
    void Step(const std::vector<uint32_t>& grams, bool junk, double weight);
    void LearnKept(int64_t now);
    double WordScore(const std::vector<uint64_t>& tokens) const;
    double GramScore(const std::vector<uint32_t>& grams) const;
    void Prune();

    platform::TDatabase& FDb;
    std::unordered_map<const char*, std::unique_ptr<SQLite::Statement>> FQueries;
    // By TokenHash: no token text in memory. Two tokens of one hash would share counts; at 64 bits that
    // does not happen to the few hundred thousand tokens kept.
    TTokenCounts FCounts;
    std::vector<float> FWeights;  // kByteGramSlots
    int64_t FJunkMessages = 0;
    int64_t FGoodMessages = 0;
    int64_t FKeptDue = 0;       // when the oldest waiting kept mail is due; 0 when it is not known
    int64_t FKeptWaiting = 0;   // kept mail in the store, as this connection last read or wrote it
    struct TPendingKept {
        std::string Digest;
        int64_t Arrived = 0;
        std::string Message;  // cut to kMaxKeptText
    };
    // Kept mail not yet in the store: written by the next write transaction (Writing).
    std::vector<TPendingKept> FPendingKept;
    int64_t FDataVersion = -1;  // of the store in memory; -1 before the first read
};

}  // namespace engine
