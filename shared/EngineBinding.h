#pragma once
// The binding of a library of the system to the filter engine: the engine loaded at run time from the
// install directory, its twelve exports bound by name, and a copy of its settings record. Every use of the
// engine goes through the wrappers below, which turn our texts into the engine's short strings and do
// nothing while the engine is not bound.
//
// Thread-safety: BindEngine, LoadEngineSettings and UnbindEngine write the binding and run on the main
// thread only. The wrappers below may be called from any thread, the windows' background queues among them:
// each holds the binding for the whole of its call, and UnbindEngine waits until no call is inside the engine
// before it unloads it, after it has cut the calls that wait on the global list service. The engine
// serialises its own work. Code that reads EngineBinding's fields directly does so on the main thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/VarnokEngineApi.h"
#include "platform/Loader.h"

namespace shared {

struct TEngineBinding {
    std::unique_ptr<platform::TLibrary> Module;
    TBlockProc Block = nullptr;
    TUnBlockProc UnBlock = nullptr;
    TCheckBlockProc CheckBlock = nullptr;
    THasConnectionProc HasConnection = nullptr;
    TCheckActiveProc CheckActive = nullptr;
    TLoadRegistryValuesProc LoadRegistryValues = nullptr;
    TSaveRegistryValuesProc SaveRegistryValues = nullptr;
    TEngineSettings EngineSettings{};
    TGetBlockListProc GetBlockList = nullptr;
    TGetUnBlockListProc GetUnBlockList = nullptr;
    TEraseBlockListProc EraseBlockList = nullptr;
    TRemoveBlockProc RemoveBlock = nullptr;
    TRemoveUnBlockProc RemoveUnBlock = nullptr;
    // True only when the library loaded and all twelve exports were found.
    bool EngineLoaded = false;
    // The exports beyond the twelve: bound when the engine has them all, null otherwise (the binding works
    // without).
    TCheckMessageProc CheckMessage = nullptr;
    TLearnMessageProc LearnMessage = nullptr;
    TRecheckMessageProc RecheckMessage = nullptr;
    TCancelRequestsProc CancelRequests = nullptr;
    TGetLessonsProc GetLessons = nullptr;
    TForgetLessonsProc ForgetLessons = nullptr;
};

// The one binding of this library.
extern TEngineBinding EngineBinding;

// Loads the engine from the folder of the Main / InstallDirectory setting (the bare file name, for the
// loader's search, when the setting is empty or missing) and binds all twelve exports. When the load fails
// nothing changes; when an export is missing the library is unloaded again. Returns EngineLoaded.
bool BindEngine();
// Copies the engine's settings record into EngineBinding.EngineSettings. Does nothing when not bound.
void LoadEngineSettings();
// Unloads the engine and clears the binding. Does nothing when not bound. A call waiting on the global list
// service is cut first (EngineCancelRequests), so this does not wait out the service's time-out.
void UnbindEngine();
// For a host that stops: every list service request of the engine, in progress or later, ends within a few
// seconds (one that gets no answer by then counts as no answer: the message as not junk), until the engine
// is bound again. Any thread. Does nothing when not bound or when the engine cannot.
void EngineCancelRequests();

// False when not bound.
bool EngineHasConnection();
// True when the engine takes the message for junk (an answer above 0); false when not bound.
bool EngineCheckBlock(const std::string& Sender, const std::string& Domain, const std::string& Subject);
// CheckBlock's answer itself: above 0 junk, 0 not junk, -1 no answer from the global list service; 0 when not
// bound. For a caller that judges the whole message later with the answer (EngineCheckMessage's `Checked`).
int16_t EngineCheckBlockAnswer(const std::string& Sender, const std::string& Domain, const std::string& Subject);
// The engine's verdict on a whole message (its raw text): the whitelist, the rules, the global list service and
// the classifier, as CheckMessage gives it; CheckBlock's verdict with an engine that has no classifier. Not junk
// when not bound. With `Checked`, the answer EngineCheckBlockAnswer gave for the same sender, domain and subject,
// the global list service is not asked again (RecheckMessage); without a classifier that answer is the verdict.
struct TMessageVerdict {
    bool Junk = false;
    int32_t Score = -1;       // the classifier's, in thousandths; -1 when it did not judge
    int32_t Reason = vrNone;  // a TVerdictReason
};
TMessageVerdict EngineCheckMessage(const std::string& Sender, const std::string& Domain, const std::string& Subject,
                                   std::string_view Message, std::optional<int16_t> Checked = std::nullopt);
// Learns a whole message as junk or as good. False when not bound, without a classifier, or when its store fails.
bool EngineLearnMessage(std::string_view Message, bool Junk);
// What the classifier has learned; nothing when not bound, without a classifier, or when its store fails.
std::optional<TLessons> EngineLessons();
// Empties the classifier's store: its lessons and what it made of them; the rules stay. False when not bound,
// without a classifier, or when its store fails (nothing is forgotten then).
bool EngineForgetLessons();
// The rule kind of a rule (the rule dialogs' and the command line's): 1 for the sender, 2 for the domain, 4 for
// the subject, each counted when its box is ticked and its text is not empty.
int BlockTypeOf(bool senderTicked, const std::string& sender, bool domainTicked, const std::string& domain,
                bool subjectTicked, const std::string& subject);
// Record or report a rule; the engine's answer is not looked at. Do nothing when not bound.
void EngineBlock(bool Global, const std::string& Sender, const std::string& Domain, const std::string& Subject,
                 uint16_t BlockType);
void EngineUnBlock(bool Global, const std::string& Sender, const std::string& Domain, const std::string& Subject,
                   uint16_t BlockType);
// False when not bound.
bool EngineRemoveBlock(int32_t ID);
bool EngineRemoveUnBlock(int32_t ID);

// One rule as a list view shows it: its caption and, attached, the rule's number.
struct TRuleItem {
    int32_t ID;
    std::string Text;
};
// The user's block (unblock) rules in the engine's order; every list the engine hands out is given back.
// Empty when not bound.
std::vector<TRuleItem> BlockListItems();
std::vector<TRuleItem> UnblockListItems();

// The whitelist file: EngineSettings.DataDirectory followed directly by EngineSettings.WhiteList.
std::string WhiteListFileName();
// Replaces `Lines` with the lines of the whitelist file (CR LF, a lone CR or a lone LF ends a line). Works
// bound or not; without the engine the name is empty and it throws, as it does for any file that cannot be
// read.
void LoadWhiteListFile(std::vector<std::string>& Lines);
// Writes `Lines` as the whole whitelist file, each line ended by CR LF. The new file replaces the old one
// only once it is complete. Does nothing when not bound; throws when the file cannot be written.
void SaveWhiteListFile(const std::vector<std::string>& Lines);

}  // namespace shared
