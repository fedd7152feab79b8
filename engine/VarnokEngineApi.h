#pragma once
// The boundary of the filter engine library (libVarnokEngine.so): its exports, the records that cross the
// boundary and the list layout. Both sides include this header and nothing else of the other side.
//
// Wire types:
//   short string  the address of a 256-byte buffer: byte 0 the length n (0..255), bytes 1..n the characters
//                 in the 8-bit code page, no terminating zero. The engine copies every short string argument on
//                 entry and never writes into the caller's buffer.
//   Boolean       an argument occupies a 32-bit slot of which only the low byte is read; as a result only
//                 the low byte is defined.
//   16-bit result int16_t.
// No export lets a failure escape: each answers with its failure value instead.
//
// Calling order: load the library by file name, bind all twelve exports by name (when one is missing, run
// without the engine), call LoadRegistryValues and copy the record, then call any export from any thread.
// Lists that the engine hands out are the engine's: give each back through EraseBlockList exactly once.

#include <cstddef>
#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define VARNOK_STDCALL __stdcall
#else
#define VARNOK_STDCALL
#endif
#define VARNOK_EXPORT extern "C" __attribute__((visibility("default")))

// The library's file name, looked up in the InstallDirectory setting's folder.
inline constexpr const char* kEngineFileName = "libVarnokEngine.so";

using TBool32 = uint32_t;  // a Boolean in a 32-bit slot; read the low byte only

// Reads a Boolean argument or result by its low byte.
inline bool BoolArg(TBool32 value) { return static_cast<uint8_t>(value) != 0; }

// Component kinds, indexing the three Active flags.
enum TComponentKind : int32_t { ckPop3 = 0, ckOutlook = 1, ckOutlookExpress = 2 };

#pragma pack(push, 1)
// The settings that cross the boundary (516 bytes, no gaps).
struct TEngineSettings {
    uint8_t DataDirectory[256];    // short string: the data directory, with its trailing separator
    uint8_t WhiteList[256];        // short string: the whitelist's file name inside DataDirectory
    uint8_t AutoSendError;         // Boolean: send the bounce reply by itself
    uint8_t OutlookActive;         // Boolean: the Outlook add-in filters mail
    uint8_t OutlookExpressActive;  // Boolean: the Outlook Express plug-in filters mail
    uint8_t Pop3Active;            // Boolean: the mail proxy filters mail
};

// One rule as the rule lists show it (255 bytes).
struct TBlockInfoEntry {
    int32_t ID;         // the rule's ID in its table, passed back to RemoveBlock / RemoveUnBlock
    uint8_t Text[251];  // short string of at most 250 characters; empty for a kind without a format
};
#pragma pack(pop)

static_assert(sizeof(TEngineSettings) == 516);
static_assert(offsetof(TEngineSettings, DataDirectory) == 0);
static_assert(offsetof(TEngineSettings, WhiteList) == 256);
static_assert(offsetof(TEngineSettings, AutoSendError) == 512);
static_assert(offsetof(TEngineSettings, OutlookActive) == 513);
static_assert(offsetof(TEngineSettings, OutlookExpressActive) == 514);
static_assert(offsetof(TEngineSettings, Pop3Active) == 515);
static_assert(sizeof(TBlockInfoEntry) == 255);
static_assert(offsetof(TBlockInfoEntry, Text) == 4);

inline constexpr std::size_t kBlockInfoTextMax = 250;

// A rule list: a count, then an array of that many entry addresses, in the platform's natural alignment.
// Made and freed by the engine only.
struct TBlockInfoList {
    int32_t Count;
    TBlockInfoEntry** Items;
};

// The exports, in the order in which callers bind them.
#define VARNOK_ENGINE_EXPORTS(X)                                                                     \
    X(LoadRegistryValues, TEngineSettings*, (void))                                                  \
    X(SaveRegistryValues, void, (const TEngineSettings* Settings))                                   \
    X(CheckActive, TBool32, (int32_t Kind))                                                          \
    X(HasConnection, TBool32, (void))                                                                \
    X(CheckBlock, int16_t,                                                                           \
      (const uint8_t* Sender, const uint8_t* From, const uint8_t* Domain, const uint8_t* Subject,    \
       const uint8_t* Recipient))                                                                    \
    X(Block, int16_t,                                                                                \
      (const uint8_t* Sender, const uint8_t* From, const uint8_t* Subject, const uint8_t* Recipient, \
       const uint8_t* Domain, int32_t BlockType, TBool32 Global))                                    \
    X(UnBlock, int16_t,                                                                              \
      (const uint8_t* Sender, const uint8_t* From, const uint8_t* Subject, const uint8_t* Recipient, \
       const uint8_t* Domain, int32_t BlockType, TBool32 Global))                                    \
    X(GetBlockList, TBlockInfoList*, (TBool32 Enabled))                                              \
    X(GetUnBlockList, TBlockInfoList*, (TBool32 Enabled))                                            \
    X(EraseBlockList, void, (TBlockInfoList * List))                                                 \
    X(RemoveBlock, TBool32, (TBool32 Enabled, int32_t ID))                                           \
    X(RemoveUnBlock, TBool32, (TBool32 Enabled, int32_t ID))

// Why CheckMessage decided as it did.
enum TVerdictReason : int32_t {
    vrNone = 0,         // nothing spoke against the message
    vrWhitelist = 1,    // its sender or domain is on the whitelist
    vrBlockRule = 2,    // a block rule of the user matched
    vrGlobalList = 3,   // the global list service listed it
    vrClassifier = 4,   // the classifier scored it at or above its junk threshold
    vrUnblockRule = 5,  // an unblock rule of the user overrode a junk verdict
    vrUnsure = 6,       // good, but the classifier was unsure of it: a Block teaches it most here
    vrLearning = 7,     // good: the classifier is still learning and calls nothing junk yet (see GetLessons)
    vrMarkedJunk = 8,   // the user called it junk in a mail program, by moving or marking it on an IMAP server (a
                        // verdict the proxy records; CheckMessage never gives it)
};

#pragma pack(push, 1)
// What the classifier has learned (32 bytes).
struct TLessons {
    int32_t Junk;         // messages learned as junk
    int32_t Good;         // messages learned as good
    int32_t Tokens;       // words it keeps counts of
    int32_t Features;     // byte 4-gram weights that are not zero
    int64_t StoreSize;    // octets its tables take in the data folder's database
    int32_t JunkToTrust;  // the lessons of each kind it needs before it calls anything junk: while Junk or
    int32_t GoodToTrust;  //   Good is below its bar, it is learning
};
#pragma pack(pop)
static_assert(sizeof(TLessons) == 32);
static_assert(offsetof(TLessons, StoreSize) == 16);
static_assert(offsetof(TLessons, GoodToTrust) == 28);

// The exports beyond the twelve (which keep their contracts): the classifier's, and a stopping host's. A caller
// binds them all when they are there; with an engine that lacks them it goes on without the classifier.
// The classifier learns what the user says through LearnMessage and nothing it merely guessed. The one other
// evidence it takes is the user's behaviour: a message that CheckMessage let through to the good mail and
// that nobody has learned as junk within two days is learned as good (mail the user kept).
//   CheckMessage  CheckBlock's decision for a whole message (its raw text, Size octets): the whitelist, the
//                 block rules, the global list service, then the classifier where none of them decided, then
//                 the unblock rules, which override any junk verdict. Answers as CheckBlock does (> 0 junk);
//                 *Score is the classifier's score in thousandths (0 good to 1000 junk; -1 when it did not
//                 judge: switched off, a rule or list decided, or its store failed) and *Reason a
//                 TVerdictReason. Until the classifier has learned enough of both kinds it calls nothing junk
//                 (vrLearning, with the score it would give); an unsure score counts as good (vrUnsure).
//                 Learns nothing of its own verdict.
//   LearnMessage  What the user says of a whole message: junk (Junk true: Block, moved into the spam box) or
//                 good (Unblock, released or moved out of the spam box). A message learned the other way
//                 before is unlearned first; learning it again the same way changes nothing. Call it with the
//                 message's text as CheckMessage had it, so that the message no longer counts as kept mail.
//                 False when the store fails (nothing is learned then).
//   RecheckMessage  CheckMessage for a message whose five facts CheckBlock has judged already, with the answer
//                 `Checked` (not junk: 0 or less): the global list service is not asked again, its answer is
//                 taken from `Checked`. One request per message for a caller that judges the header first.
//   CancelRequests  For a host that stops: every list service request, in progress or later, ends within
//                 three seconds of the first call (a service that answers at all answers well within them;
//                 one that does not gives no answer, -1), and every later one at once the same way, until the
//                 library is loaded again. The other exports go on working on the local rules.
//   GetLessons    Fills *Lessons with what the classifier has learned. False when the store fails.
//   ForgetLessons "Forget what was learned": empties the classifier's store (lessons, weights, kept mail);
//                 the rules stay. False when the store fails (nothing is forgotten then).
#define VARNOK_ENGINE_EXTRA_EXPORTS(X)                                                                                 \
    X(CheckMessage, int16_t,                                                                                           \
      (const uint8_t* Sender, const uint8_t* From, const uint8_t* Domain, const uint8_t* Subject,                      \
       const uint8_t* Recipient, const char* Message, int32_t Size, int32_t* Score, int32_t* Reason))                  \
    X(LearnMessage, TBool32, (const char* Message, int32_t Size, TBool32 Junk))                                        \
    X(RecheckMessage, int16_t,                                                                                         \
      (const uint8_t* Sender, const uint8_t* From, const uint8_t* Domain, const uint8_t* Subject,                      \
       const uint8_t* Recipient, const char* Message, int32_t Size, int16_t Checked, int32_t* Score, int32_t* Reason)) \
    X(CancelRequests, void, (void))                                                                                    \
    X(GetLessons, TBool32, (TLessons * Lessons))                                                                       \
    X(ForgetLessons, TBool32, (void))

// Function pointer types for binding: TLoadRegistryValuesProc and so on.
#define VARNOK_ENGINE_PROC_TYPE(name, result, args) using T##name##Proc = result(VARNOK_STDCALL*) args;
VARNOK_ENGINE_EXPORTS(VARNOK_ENGINE_PROC_TYPE)
VARNOK_ENGINE_EXTRA_EXPORTS(VARNOK_ENGINE_PROC_TYPE)
#undef VARNOK_ENGINE_PROC_TYPE

#ifdef VARNOK_ENGINE_BUILD
#define VARNOK_ENGINE_DECLARE(name, result, args) VARNOK_EXPORT result VARNOK_STDCALL name args;
VARNOK_ENGINE_EXPORTS(VARNOK_ENGINE_DECLARE)
VARNOK_ENGINE_EXTRA_EXPORTS(VARNOK_ENGINE_DECLARE)
#undef VARNOK_ENGINE_DECLARE
#endif
