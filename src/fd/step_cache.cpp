/*
 * Finds and fills the fixed slots of one step cache, ranking slots by a counter that each hit in
 * find and each build advances. An entry handed out by build has its elimination marked as not yet
 * done.
 */
#include "fd/step_cache.hpp"

namespace mirvon {

StepCache::Entry* StepCache::find(const StepTerms& terms) {
    if (!reuse_) return nullptr;
    for (Slot& slot : slots_) {
        if (slot.filled && slot.entry.terms == terms) {
            slot.last_use = ++clock_;
            return &slot.entry;
        }
    }
    return nullptr;
}

StepCache::Entry& StepCache::build(const FDCN& model, const FdState& state, const StepTerms& terms,
                                   const Entry* keep) {
    Slot* target = nullptr;
    for (Slot& slot : slots_) {
        // Skipping keep lets a step be built without evicting an entry the caller still points to.
        if (&slot.entry == keep) continue;
        if (!slot.filled) {
            target = &slot;
            break;
        }
        // Among filled slots the smallest last_use wins, so the entry used longest ago is
        // replaced.
        if (!target || slot.last_use < target->last_use) target = &slot;
    }
    target->filled = true;
    target->last_use = ++clock_;
    Entry& entry = target->entry;
    entry.terms = terms;
    build_step(model, state, terms, entry.m);
    entry.elim.done = false;
    return entry;
}

}  // namespace mirvon
