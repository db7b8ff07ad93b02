// The matrices and eliminations of the last few distinct steps of one
// backward pass, so that a step that repeats is neither built nor
// eliminated again.
#pragma once
#include <cstdint>
#include <vector>

#include "fd/fd_engine.hpp"

namespace mirvon {

class StepCache {
public:
    struct Entry {
        StepTerms terms;
        CnMatrices m;
        Elimination elim;  // worked out by the first sweep that uses m
    };

    // Vectors of one value per node that each kept step holds: P, Q and the
    // elimination of Q, three diagonals each.
    static constexpr std::size_t VECTORS_PER_STEP = 9;

    // How many distinct steps a pass with these parameters keeps. A contract
    // on a fixed TIMESTEP repeats one step between its events; an event off
    // the lattice adds the two shorter steps around it, after which the
    // lattice step is still held. Splitting the first step after an event
    // into implicit-Euler steps adds up to two more lengths (its whole
    // milliseconds may not divide evenly).
    static std::size_t slots_for(const FdParams& params) { return params.rannacher > 0 ? 5 : 3; }

    // Without reuse nothing is ever found, and every step is built anew.
    StepCache(bool reuse, std::size_t slots) : slots_(slots), reuse_(reuse) {}

    // The entry holding the matrices of these terms, or null.
    Entry* find(const StepTerms& terms);
    // Builds the matrices of these terms into an entry other than `keep`:
    // a free one, else the one used longest ago. Its elimination is still to do.
    Entry& build(const FDCN& model, const FdState& state, const StepTerms& terms, const Entry* keep);

private:
    struct Slot {
        Entry entry;
        std::uint64_t last_use = 0;
        bool filled = false;
    };
    std::vector<Slot> slots_;
    std::uint64_t clock_ = 0;
    bool reuse_;
};

}  // namespace mirvon
