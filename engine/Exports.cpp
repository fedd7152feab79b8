// The exports of the engine library. None lets a failure escape: Guarded() turns every exception into the
// export's failure value.

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "engine/BlockDecision.h"
#include "engine/EngineModule.h"
#include "engine/MessageFacts.h"
#include "engine/RuleLists.h"
#include "engine/RuleRecording.h"
#include "engine/Settings.h"
#include "engine/VarnokEngineApi.h"
#include "platform/Network.h"

namespace {

// Any exception, whether derived from std::exception or not, becomes `failure`. The noexcept keeps
// exceptions from crossing the export boundary. R is named explicitly, so each lambda's return
// value converts to the export's own type.
template <typename R, typename F>
R Guarded(R failure, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

// The record that LoadRegistryValues hands to the calling thread; valid until the thread calls again.
thread_local TEngineSettings tLoadedSettings;

}  // namespace

// Gives 1 when the engine runs, 0 when its object could not be built. On 0 the start count was not
// raised, so no LibraryShutdown is due.
VARNOK_EXPORT int32_t VARNOK_STDCALL LibraryStartup(void) {
    return Guarded<int32_t>(0, [] { return engine::StartEngine() ? 1 : 0; });
}

VARNOK_EXPORT void VARNOK_STDCALL LibraryShutdown(void) {
    // Guarded needs a return type; the int is a placeholder, and the export returns nothing.
    Guarded<int>(0, [] {
        engine::StopEngine();
        return 0;
    });
}

// Returns the calling thread's own record, so threads never overwrite each other's. A second call
// on the same thread overwrites what the first returned.
TEngineSettings* VARNOK_STDCALL LoadRegistryValues(void) {
    engine::GetRegistryValues(tLoadedSettings);
    return &tLoadedSettings;
}

void VARNOK_STDCALL SaveRegistryValues(const TEngineSettings* Settings) {
    if (Settings == nullptr) return;
    TEngineSettings copy;
    // Copies sizeof(TEngineSettings) raw bytes from the caller, so the caller must pass a whole
    // record.
    std::memcpy(&copy, Settings, sizeof copy);
    engine::SetRegistryValues(copy);
}

// Answers from the settings read at load, without EngineLock, since Settings() needs none. Gives 0
// while no engine is loaded and for any unknown Kind.
TBool32 VARNOK_STDCALL CheckActive(int32_t Kind) {
    const engine::TdatamodNonVisual* module = engine::Engine();
    if (module == nullptr) return 0;
    const TEngineSettings& settings = module->Settings();
    switch (Kind) {
        case ckPop3:
            return settings.Pop3Active != 0;
        case ckOutlook:
            return settings.OutlookActive != 0;
        case ckOutlookExpress:
            return settings.OutlookExpressActive != 0;
        default:
            return 0;
    }
}

TBool32 VARNOK_STDCALL HasConnection(void) {
    return Guarded<TBool32>(0, [] { return platform::HasInternetConnection() ? 1u : 0u; });
}

int16_t VARNOK_STDCALL CheckBlock(const uint8_t* Sender, const uint8_t* From, const uint8_t* Domain,
                                  const uint8_t* Subject, const uint8_t* Recipient) {
    // A failure of the table store or the whitelist file gives -1, which every caller takes as not junk.
    return Guarded<int16_t>(
        -1, [&] { return engine::CheckBlock(engine::CopyFacts(Sender, From, Domain, Subject, Recipient)); });
}

// The export takes Subject, Recipient, Domain in that order, but CopyFacts takes Domain, Subject,
// Recipient. Keep the mapping when changing either signature; UnBlock follows the same order.
int16_t VARNOK_STDCALL Block(const uint8_t* Sender, const uint8_t* From, const uint8_t* Subject,
                             const uint8_t* Recipient, const uint8_t* Domain, int32_t BlockType, TBool32 Global) {
    return Guarded<int16_t>(-1, [&] {
        return engine::RecordRule(engine::TRuleList::Block, engine::CopyFacts(Sender, From, Domain, Subject, Recipient),
                                  BlockType, BoolArg(Global));
    });
}

int16_t VARNOK_STDCALL UnBlock(const uint8_t* Sender, const uint8_t* From, const uint8_t* Subject,
                               const uint8_t* Recipient, const uint8_t* Domain, int32_t BlockType, TBool32 Global) {
    return Guarded<int16_t>(-1, [&] {
        return engine::RecordRule(engine::TRuleList::Unblock,
                                  engine::CopyFacts(Sender, From, Domain, Subject, Recipient), BlockType,
                                  BoolArg(Global));
    });
}

// Null on failure. A list it returns is handed back through EraseBlockList.
TBlockInfoList* VARNOK_STDCALL GetBlockList(TBool32 Enabled) {
    return Guarded<TBlockInfoList*>(nullptr,
                                    [&] { return engine::GetRuleList(engine::TRuleList::Block, BoolArg(Enabled)); });
}

TBlockInfoList* VARNOK_STDCALL GetUnBlockList(TBool32 Enabled) {
    return Guarded<TBlockInfoList*>(nullptr,
                                    [&] { return engine::GetRuleList(engine::TRuleList::Unblock, BoolArg(Enabled)); });
}

void VARNOK_STDCALL EraseBlockList(TBlockInfoList* List) { engine::EraseRuleList(List); }

namespace {

// CheckMessage and RecheckMessage: the verdict on the message, its score and reason written where asked.
int16_t JudgeMessage(const uint8_t* Sender, const uint8_t* From, const uint8_t* Domain, const uint8_t* Subject,
                     const uint8_t* Recipient, const char* Message, int32_t Size, std::optional<int16_t> Checked,
                     int32_t* Score, int32_t* Reason) noexcept {
    // This verdict is what the caller gets when judging throws. Score and Reason are still written
    // from it.
    engine::TVerdict verdict{-1, vrNone, -1};
    Guarded<int>(0, [&] {
        // A null pointer or a size of zero or less gives an empty view. The size is cast only
        // after the positive check, so a negative size never becomes a huge length.
        std::string_view message = Message != nullptr && Size > 0
                                       ? std::string_view(Message, static_cast<std::size_t>(Size))
                                       : std::string_view();
        verdict = engine::CheckMessage(engine::CopyFacts(Sender, From, Domain, Subject, Recipient), message, Checked);
        return 0;
    });
    if (Score != nullptr) *Score = verdict.Score;
    if (Reason != nullptr) *Reason = verdict.Reason;
    return verdict.Result;
}

}  // namespace

int16_t VARNOK_STDCALL CheckMessage(const uint8_t* Sender, const uint8_t* From, const uint8_t* Domain,
                                    const uint8_t* Subject, const uint8_t* Recipient, const char* Message, int32_t Size,
                                    int32_t* Score, int32_t* Reason) {
    // CheckMessage passes no earlier result, while RecheckMessage passes its Checked argument.
    // Otherwise the two exports judge alike.
    return JudgeMessage(Sender, From, Domain, Subject, Recipient, Message, Size, std::nullopt, Score, Reason);
}

int16_t VARNOK_STDCALL RecheckMessage(const uint8_t* Sender, const uint8_t* From, const uint8_t* Domain,
                                      const uint8_t* Subject, const uint8_t* Recipient, const char* Message,
                                      int32_t Size, int16_t Checked, int32_t* Score, int32_t* Reason) {
    return JudgeMessage(Sender, From, Domain, Subject, Recipient, Message, Size, Checked, Score, Reason);
}

void VARNOK_STDCALL CancelRequests(void) {
    // Runs without EngineLock, since httpEngine() must never be called with it held. This lets a
    // cancel reach a request that is waiting on the service.
    if (engine::TdatamodNonVisual* module = engine::Engine()) module->httpEngine().Cancel();
}

TBool32 VARNOK_STDCALL LearnMessage(const char* Message, int32_t Size, TBool32 Junk) {
    return Guarded<TBool32>(0, [&] {
        // Gives 0 before the engine is even looked up, so an empty message teaches nothing.
        if (Message == nullptr || Size <= 0) return 0u;
        // Throws when no engine is loaded, and Guarded turns that into 0.
        engine::TdatamodNonVisual& module = engine::RunningEngine();
        // The lock is held through Learn, which serialises it against other exports using this
        // copy's connection and classifier.
        std::scoped_lock lock(module.EngineLock);
        module.Classifier().Learn(std::string_view(Message, static_cast<std::size_t>(Size)), BoolArg(Junk));
        return 1u;
    });
}

TBool32 VARNOK_STDCALL GetLessons(TLessons* Lessons) {
    return Guarded<TBool32>(0, [&] {
        if (Lessons == nullptr) return 0u;
        engine::TdatamodNonVisual& module = engine::RunningEngine();
        std::scoped_lock lock(module.EngineLock);
        const engine::TLessonCounts counts = module.Classifier().Lessons();
        // Counts above INT32_MAX are clamped: 3,000,000,000 becomes 2,147,483,647. StoreBytes is
        // passed at full width. The initialiser follows the field order of TLessons, so keep the
        // two in step.
        auto narrow = [](int64_t n) { return static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX)); };
        *Lessons = {narrow(counts.Junk),
                    narrow(counts.Good),
                    narrow(counts.Tokens),
                    narrow(counts.Features),
                    counts.StoreBytes,
                    static_cast<int32_t>(engine::TClassifier::kTrustedJunk),
                    static_cast<int32_t>(engine::TClassifier::kTrustedGood)};
        return 1u;
    });
}

TBool32 VARNOK_STDCALL ForgetLessons(void) {
    return Guarded<TBool32>(0, [] {
        engine::TdatamodNonVisual& module = engine::RunningEngine();
        std::scoped_lock lock(module.EngineLock);
        // Empties every lesson, weight and waiting kept message of this store, then returns 1.
        module.Classifier().Forget();
        return 1u;
    });
}

TBool32 VARNOK_STDCALL RemoveBlock(TBool32 Enabled, int32_t ID) {
    // Gives 0 when the rule store fails; otherwise it returns what RemoveRule reports.
    return Guarded<TBool32>(0, [&] { return engine::RemoveRule(engine::TRuleList::Block, BoolArg(Enabled), ID); });
}

TBool32 VARNOK_STDCALL RemoveUnBlock(TBool32 Enabled, int32_t ID) {
    return Guarded<TBool32>(0, [&] { return engine::RemoveRule(engine::TRuleList::Unblock, BoolArg(Enabled), ID); });
}
