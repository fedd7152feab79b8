/*
 * Loads the filter engine library, binds its exports into the one global EngineBinding, and wraps
 * each engine call so that texts become the engine's short strings and nothing happens while no
 * engine is bound. One reader-writer lock guards the binding: BindEngine, LoadEngineSettings and
 * UnbindEngine take it exclusively, and each wrapper that calls into the engine holds it shared
 * for the whole call, so the library is never unloaded under a running call. Rule lists are copied
 * out of engine lists that are given back before the lock is released.
 */
#include "shared/EngineBinding.h"

#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "platform/Files.h"
#include "platform/Settings.h"
#include "platform/ShortString.h"
#include "platform/Text.h"

namespace shared {

TEngineBinding EngineBinding;

namespace {

// Held shared by every call through the binding and exclusively while the binding changes: the engine is never
// unloaded, nor its entry points cleared, under a call that runs on another thread.
std::shared_mutex gBindingLock;

using platform::TShortString;

// The rule list of `get`, as items; the list goes back to the engine whatever happens while reading it.
std::vector<TRuleItem> ListItems(TGetBlockListProc TEngineBinding::*get) {
    std::vector<TRuleItem> items;
    std::shared_lock binding(gBindingLock);
    if (!EngineBinding.EngineLoaded) return items;
    TBlockInfoList* list = (EngineBinding.*get)(1);
    if (list == nullptr) return items;
    struct TGiveBack {
        TBlockInfoList* List;
        // Declared after the lock, so it is destroyed first: the list goes back to the engine
        // while the lock still keeps the engine loaded, also when copying a caption throws.
        ~TGiveBack() { EngineBinding.EraseBlockList(List); }
    } giveBack{list};
    for (int32_t i = 0; i < list->Count; ++i) {
        const TBlockInfoEntry* entry = list->Items[i];
        items.push_back({entry->ID, platform::FromShortString(entry->Text)});
    }
    return items;
}

}  // namespace

bool BindEngine() {
    std::unique_lock binding(gBindingLock);
    std::string directory =
        platform::TSettingsSection::ForReading(platform::kSectionMain).ReadText("InstallDirectory", "");
    // Plain concatenation: a non-empty directory must end in a path separator, and an empty one
    // leaves the bare file name for the loader's search.
    auto module = platform::TLibrary::Load(directory + kEngineFileName);
    // A failed load returns before any field changes, so an earlier binding stays as it was.
    if (module == nullptr) return false;
    TEngineBinding& b = EngineBinding;
    // Looked up in this order; every one is required, also those this library never calls.
    bool all = module->Bind("Block", b.Block);
    // Each Bind runs before the && with `all`, so every export is still looked up after one is
    // missing.
    all = module->Bind("UnBlock", b.UnBlock) && all;
    all = module->Bind("CheckBlock", b.CheckBlock) && all;
    all = module->Bind("HasConnection", b.HasConnection) && all;
    all = module->Bind("CheckActive", b.CheckActive) && all;
    all = module->Bind("LoadRegistryValues", b.LoadRegistryValues) && all;
    all = module->Bind("SaveRegistryValues", b.SaveRegistryValues) && all;
    all = module->Bind("GetBlockList", b.GetBlockList) && all;
    all = module->Bind("GetUnBlockList", b.GetUnBlockList) && all;
    all = module->Bind("EraseBlockList", b.EraseBlockList) && all;
    all = module->Bind("RemoveBlock", b.RemoveBlock) && all;
    all = module->Bind("RemoveUnBlock", b.RemoveUnBlock) && all;
    b.EngineLoaded = all;
    // Those beyond the twelve are looked up too, but an engine without them is still an engine.
    if (all && !(module->Bind("CheckMessage", b.CheckMessage) && module->Bind("LearnMessage", b.LearnMessage) &&
                 module->Bind("RecheckMessage", b.RecheckMessage) && module->Bind("CancelRequests", b.CancelRequests) &&
                 module->Bind("GetLessons", b.GetLessons) && module->Bind("ForgetLessons", b.ForgetLessons))) {
        // Above, the && short-circuits and the lookup stops at the first missing export; all six
        // are nulled so they are all bound or all null, which lets EngineCheckMessage test
        // CheckMessage alone before calling RecheckMessage.
        b.CheckMessage = nullptr;
        b.LearnMessage = nullptr;
        b.RecheckMessage = nullptr;
        b.CancelRequests = nullptr;
        b.GetLessons = nullptr;
        b.ForgetLessons = nullptr;
    }
    if (all) {
        b.Module = std::move(module);
    } else {
        // The library is unloaded and the whole binding, an earlier one included, goes back to
        // null entries; only the settings record survives.
        module.reset();
        TEngineSettings settings = b.EngineSettings;
        b = TEngineBinding{};
        b.EngineSettings = settings;
    }
    return b.EngineLoaded;
}

void LoadEngineSettings() {
    std::unique_lock binding(gBindingLock);
    if (!EngineBinding.EngineLoaded) return;
    // Exclusive, as this writes the record; the record the engine points to is copied in whole.
    EngineBinding.EngineSettings = *EngineBinding.LoadRegistryValues();
}

void UnbindEngine() {
    // The calls that wait on the list service end first: the unload waits for every call to leave the engine.
    EngineCancelRequests();
    std::unique_lock binding(gBindingLock);
    if (!EngineBinding.EngineLoaded) return;
    // Destroying Module unloads the library; unlike a failed BindEngine, this also clears
    // EngineSettings.
    EngineBinding = TEngineBinding{};
}

bool EngineHasConnection() {
    std::shared_lock binding(gBindingLock);
    return EngineBinding.EngineLoaded && BoolArg(EngineBinding.HasConnection());
}

void EngineCancelRequests() {
    std::shared_lock binding(gBindingLock);
    // Shared, not exclusive: it must run while other threads sit inside the engine holding the
    // lock shared.
    if (EngineBinding.EngineLoaded && EngineBinding.CancelRequests != nullptr) EngineBinding.CancelRequests();
}

bool EngineCheckBlock(const std::string& Sender, const std::string& Domain, const std::string& Subject) {
    // An answer of -1, no answer from the global list service, counts as not junk here, as 0 does.
    return EngineCheckBlockAnswer(Sender, Domain, Subject) > 0;
}

int16_t EngineCheckBlockAnswer(const std::string& Sender, const std::string& Domain, const std::string& Subject) {
    std::shared_lock binding(gBindingLock);
    if (!EngineBinding.EngineLoaded) return 0;
    TShortString sender(Sender), domain(Domain), subject(Subject), empty;
    // Empty short strings fill the second and fifth parameters; domain goes third and subject
    // fourth, not in Block's order.
    return EngineBinding.CheckBlock(sender.Data(), empty.Data(), domain.Data(), subject.Data(), empty.Data());
}

TMessageVerdict EngineCheckMessage(const std::string& Sender, const std::string& Domain, const std::string& Subject,
                                   std::string_view Message, std::optional<int16_t> Checked) {
    std::shared_lock binding(gBindingLock);
    TMessageVerdict verdict;
    if (!EngineBinding.EngineLoaded) return verdict;
    TShortString sender(Sender), domain(Domain), subject(Subject), empty;
    const auto size = static_cast<int32_t>(Message.size());
    // Without a classifier Score and Reason keep -1 and vrNone, and a given Checked answer is the
    // verdict with no engine call: Checked -1 gives not junk.
    if (EngineBinding.CheckMessage == nullptr)
        verdict.Junk = Checked ? *Checked > 0
                               : EngineBinding.CheckBlock(sender.Data(), empty.Data(), domain.Data(), subject.Data(),
                                                          empty.Data()) > 0;
    else if (Checked)
        verdict.Junk =
            EngineBinding.RecheckMessage(sender.Data(), empty.Data(), domain.Data(), subject.Data(), empty.Data(),
                                         Message.data(), size, *Checked, &verdict.Score, &verdict.Reason) > 0;
    else
        verdict.Junk =
            EngineBinding.CheckMessage(sender.Data(), empty.Data(), domain.Data(), subject.Data(), empty.Data(),
                                       Message.data(), size, &verdict.Score, &verdict.Reason) > 0;
    return verdict;
}

bool EngineLearnMessage(std::string_view Message, bool Junk) {
    std::shared_lock binding(gBindingLock);
    if (!EngineBinding.EngineLoaded || EngineBinding.LearnMessage == nullptr) return false;
    return BoolArg(EngineBinding.LearnMessage(Message.data(), static_cast<int32_t>(Message.size()), Junk ? 1 : 0));
}

std::optional<TLessons> EngineLessons() {
    std::shared_lock binding(gBindingLock);
    if (!EngineBinding.EngineLoaded || EngineBinding.GetLessons == nullptr) return std::nullopt;
    TLessons lessons{};
    if (!BoolArg(EngineBinding.GetLessons(&lessons))) return std::nullopt;
    return lessons;
}

bool EngineForgetLessons() {
    std::shared_lock binding(gBindingLock);
    return EngineBinding.EngineLoaded && EngineBinding.ForgetLessons != nullptr &&
           BoolArg(EngineBinding.ForgetLessons());
}

int BlockTypeOf(bool senderTicked, const std::string& sender, bool domainTicked, const std::string& domain,
                bool subjectTicked, const std::string& subject) {
    int type = 0;
    // Example: sender ticked with text, domain ticked but empty, subject ticked with text gives 1
    // + 4 = 5.
    if (senderTicked && !sender.empty()) type += 1;
    if (domainTicked && !domain.empty()) type += 2;
    if (subjectTicked && !subject.empty()) type += 4;
    return type;
}

void EngineBlock(bool Global, const std::string& Sender, const std::string& Domain, const std::string& Subject,
                 uint16_t BlockType) {
    std::shared_lock binding(gBindingLock);
    if (!EngineBinding.EngineLoaded) return;
    TShortString sender(Sender), domain(Domain), subject(Subject), empty;
    // Block and UnBlock take subject third and domain fifth, with empty strings second and fourth,
    // then BlockType and Global.
    EngineBinding.Block(sender.Data(), empty.Data(), subject.Data(), empty.Data(), domain.Data(), BlockType, Global);
}

void EngineUnBlock(bool Global, const std::string& Sender, const std::string& Domain, const std::string& Subject,
                   uint16_t BlockType) {
    std::shared_lock binding(gBindingLock);
    if (!EngineBinding.EngineLoaded) return;
    TShortString sender(Sender), domain(Domain), subject(Subject), empty;
    EngineBinding.UnBlock(sender.Data(), empty.Data(), subject.Data(), empty.Data(), domain.Data(), BlockType, Global);
}

bool EngineRemoveBlock(int32_t ID) {
    std::shared_lock binding(gBindingLock);
    return EngineBinding.EngineLoaded && BoolArg(EngineBinding.RemoveBlock(1, ID));
}

bool EngineRemoveUnBlock(int32_t ID) {
    std::shared_lock binding(gBindingLock);
    return EngineBinding.EngineLoaded && BoolArg(EngineBinding.RemoveUnBlock(1, ID));
}

std::vector<TRuleItem> BlockListItems() { return ListItems(&TEngineBinding::GetBlockList); }

std::vector<TRuleItem> UnblockListItems() { return ListItems(&TEngineBinding::GetUnBlockList); }

std::string WhiteListFileName() {
    // Read without the lock, as direct reads of EngineBinding are on the main thread; nothing is
    // put between the two parts, so the directory must end in a separator.
    return platform::FromShortString(EngineBinding.EngineSettings.DataDirectory) +
           platform::FromShortString(EngineBinding.EngineSettings.WhiteList);
}

void LoadWhiteListFile(std::vector<std::string>& Lines) {
    std::string name = WhiteListFileName();
    auto content = platform::ReadWholeFile(name);
    // The read is tried before the empty name is checked; either failure throws with the name in
    // the message and leaves `Lines` unchanged.
    if (name.empty() || !content) throw std::runtime_error("Cannot open file \"" + name + "\"");
    Lines = platform::SplitLines(*content);
}

void SaveWhiteListFile(const std::vector<std::string>& Lines) {
    // Held shared for the whole write, so UnbindEngine cannot clear the settings record the name
    // comes from meanwhile.
    std::shared_lock binding(gBindingLock);
    if (!EngineBinding.EngineLoaded) return;
    std::string name = WhiteListFileName();
    std::string text;
    // Every line, the last included, ends in CR LF; an empty vector writes an empty file.
    for (const std::string& line : Lines) text += line + "\r\n";
    if (!platform::WriteFileAtomically(name, text, 0644))
        throw std::runtime_error("Cannot write file \"" + name + "\"");
}

}  // namespace shared
