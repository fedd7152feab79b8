#include "engine/RuleLists.h"

#include "engine/EngineModule.h"

namespace engine {

namespace {
constexpr const char* kRemoveLocalBlock = "Delete\nfrom BlockList\nwhere ID=:ID";
constexpr const char* kRemoveLocalUnblock = "Delete\nfrom UnBlockList\nwhere ID=:ID";
}  // namespace

bool RemoveRule(TRuleList list, bool enabled, int32_t id) {
    if (!enabled) return false;
    TdatamodNonVisual* module = Engine();
    if (module == nullptr) return false;
    std::scoped_lock lock(module->EngineLock);
    SQLite::Statement remove =
        module->DBTessary().Prepare(list == TRuleList::Block ? kRemoveLocalBlock : kRemoveLocalUnblock);
    remove.bind(":ID", id);
    remove.exec();
    return true;
}

}  // namespace engine
