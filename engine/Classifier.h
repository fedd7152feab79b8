#pragma once
// The content classifier: it learns from the messages the user blocks and unblocks and judges a whole
// message by its tokens (Tokenizer.h), with Robinson's token probabilities combined by Fisher's chi-square
// method, as SpamBayes does.
//
// Learning only from the user's corrections would teach it good mail only through its mistakes. So a message
// whose score it was not sure of (Unsure) is learned as it was judged; the good mail that nobody corrects
// teaches it that way, and the user's Block or Unblock of the message later takes that learning back.
//
// The token statistics live in the engine's database in the data folder, beside the rules:
//   tokens (Token, Junk, Good, Seen)  how many junk and good messages learned held the token, and the day
//                                     it was last learned (days since 1970), for pruning
//   tokentotals (ID = 1, Junk, Good)  how many junk and good messages were learned
//   learned (Digest, IsJunk)          what each learned message (by a hash of its text: of what the tokenizer
//                                     looks at, and of its length beyond) was learned as, so that learning it
//                                     again changes nothing and learning it the other way first takes back
//                                     what it taught
// The proxy, the main window and the add-in each have their own engine copy and connection: every learning
// is one write transaction, and a copy notices another's commits (PRAGMA data_version) before it judges.
// The store is bounded: above kMaxTokens, the rarest tokens of the oldest days go first.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/TokenTable.h"
#include "platform/TableStore.h"

namespace engine {

// A message's score: 0 (good) to 1 (junk), when some token it has learned speaks about it (Clues > 0).
struct TClassification {
    double Score = 0.5;
    int Clues = 0;  // tokens that decided it
    // It has learned only junk or only good mail, and gave no score: every token it has seen would point
    // the one way, the words that all mail shares first. The message is to be learned as it is judged.
    bool OneSided = false;
};

// Not thread-safe: its engine copy's EngineLock serialises every call.
class TClassifier {
public:
    // The most tokens kept; a learning that passes it prunes the store back to kPrunedTokens.
    static constexpr std::size_t kMaxTokens = 300000;
    static constexpr std::size_t kPrunedTokens = 250000;

    // Makes the tables when missing. Throws when the database fails.
    explicit TClassifier(platform::TDatabase& db);

    // The scores between which a verdict is learned as it was given.
    static constexpr double kSureGood = 0.05;
    static constexpr double kSureJunk = 0.9995;
    static bool Unsure(double score) { return score >= kSureGood && score < kSureJunk; }

    // True while nothing is learned: there is nothing to judge a message by, and nothing is learned from it.
    bool Untrained();
    // The score of a message's tokens, given by their TokenHash.
    TClassification Classify(const std::vector<uint64_t>& tokens);
    // Learns `message` as junk or as good; a message learned the other way before is first unlearned, one
    // learned the same way is left as it is. Throws when the database fails (nothing is then learned).
    void Learn(std::string_view message, bool junk);

private:
    // Reads the statistics again when another connection has changed them since they were read.
    void Refresh();
    void Reload();
    // The data version of the connection's database file (-2 when it cannot be read).
    int64_t DataVersion();
    // Adds `delta` to the counts of `tokens` under `junk` in the tables and in memory.
    void Count(const std::vector<std::string>& tokens, bool junk, int delta, int64_t today);
    void Prune();

    platform::TDatabase& FDb;
    // By TokenHash: no token text in memory. Two tokens of one hash would share counts; at 64 bits that
    // does not happen to the few hundred thousand tokens kept.
    TTokenCounts FCounts;
    int64_t FJunkMessages = 0;
    int64_t FGoodMessages = 0;
    int64_t FDataVersion = -1;  // of the statistics in memory; -1 before the first read
};

}  // namespace engine
