#include "fd/grid_budget.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/format.hpp"
#include "core/memory_budget.hpp"
#include "fd/step_cache.hpp"

namespace mirvon {

namespace {

// Vectors of one value per node that the pass keeps besides the tracks' own
// and the steps kept for reuse: the grid and the model's asset values, and
// an event's value on its way to the ledger.
constexpr double GRID_VECTORS = 5;

// A grid whose work would run for hours is refused up front instead of
// appearing to hang. Work is counted in node steps: the vectors of two
// tracks rolled back over one node for one step, which cost about as much
// as one track's (they share one sweep). The limit is about a minute's work
// on a current core; a step's fixed cost counts as that many nodes.
constexpr double MAX_GRID_WORK = 2e9;
constexpr double STEP_COST_IN_NODES = 10;

}  // namespace

std::expected<void, ModelError> check_grid_memory(const FdParams& p, const TimeTable& tt) {
    const auto events = static_cast<double>(tt.num_events());
    double vectors = GRID_VECTORS + static_cast<double>(StepCache::slots_for(p) * StepCache::VECTORS_PER_STEP) +
                     static_cast<double>(tt.num_tracks());
    if (p.flags & FLAG_CASHFLOW) vectors += events;
    if (p.flags & FLAG_CHOICES) vectors += events;
    const auto nodes = static_cast<double>(p.n_nodes);
    if (fits_in_memory(nodes, vectors)) return {};
    return std::unexpected(out_of_memory("A grid of " + std::to_string(p.n_nodes) + " nodes", nodes, vectors));
}

namespace {

// The pass's steps counted as its schedule takes them, and the work of each:
// a step rolls every track booked on so far (a track's vector comes into
// being at its first event met walking backwards), two tracks per sweep.
class GridWork {
public:
    GridWork(const FdParams& p, std::size_t n_tracks, std::int64_t last_time, std::int64_t delta)
        : nodes_(static_cast<double>(p.n_nodes)), booked_(n_tracks, false), grid_(last_time),
          cursor_(minus_saturating(last_time, delta)), delta_(static_cast<std::uint64_t>(delta)) {
        // Lattice steps too short to move the grid on their own are taken
        // together, a few at a time.
        while (!moves_grid(static_cast<std::int64_t>(stride_ * delta_), 0)) ++stride_;
    }

    // Down the lattice while it lies above the target, then onto the target.
    void roll_to(std::int64_t target) {
        if (cursor_ > target) {
            // The unsigned differences are exact: cursor > target, and the
            // points stepped over lie between them.
            const std::uint64_t gap = static_cast<std::uint64_t>(cursor_) - static_cast<std::uint64_t>(target);
            const std::uint64_t points = (gap - 1) / delta_ + 1;
            std::uint64_t moving = (points + stride_ - 1) / stride_;
            // The first point is where the grid stands when the last step landed on the lattice.
            if (!moves_grid(grid_, cursor_)) --moving;
            take_steps(static_cast<double>(moving));
            grid_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(cursor_) - (points - 1) * delta_);
            cursor_ = minus_saturating(grid_, static_cast<std::int64_t>(delta_));
        }
        if (moves_grid(grid_, target)) {
            take_steps(1);
            grid_ = target;
        }
    }

    void book(std::int64_t track) {
        if (track < 0 || static_cast<std::uint64_t>(track) >= booked_.size() || booked_[track]) return;
        booked_[track] = true;
        ++tracks_;
    }

    // Steps that the schedule takes besides the lattice's.
    void add_steps(double n) { take_steps(n); }

    double steps() const { return steps_; }
    double node_steps() const { return node_steps_; }

private:
    void take_steps(double n) {
        const double sweeps = static_cast<double>(std::max<std::size_t>((tracks_ + 1) / 2, 1));
        steps_ += n;
        node_steps_ += n * (nodes_ * sweeps + STEP_COST_IN_NODES);
    }

    double nodes_;
    std::vector<bool> booked_;
    std::size_t tracks_ = 0;
    std::int64_t grid_;
    std::int64_t cursor_;
    std::uint64_t delta_;
    std::uint64_t stride_ = 1;
    double steps_ = 0;
    double node_steps_ = 0;
};

}  // namespace

std::expected<void, ModelError> check_grid_work(const FdParams& p, const TimeTable& tt, std::int64_t last_time,
                                                std::int64_t delta) {
    GridWork work(p, tt.num_tracks(), last_time, delta);
    std::optional<std::int64_t> previous;
    for (std::size_t i = tt.num_events(); i-- > 0;) {
        // The pass stops at an event without a time.
        const auto t = tt.time_at(i);
        if (!t) break;
        work.roll_to(*t);
        if (auto track = tt.track_key_at(i)) work.book(*track);
        // The first step back from each event time may become 2n implicit-Euler steps.
        if (p.rannacher > 0 && t != previous) work.add_steps(2.0 * static_cast<double>(p.rannacher) - 1.0);
        previous = t;
    }
    work.roll_to(p.pricing_ts);
    if (work.node_steps() <= MAX_GRID_WORK) return {};
    return std::unexpected(ModelError::message(
        "The grid would take about " + format_float(std::floor(work.node_steps())) + " node steps (" +
        format_float(work.steps()) + " steps of TIMESTEP over " + std::to_string(p.n_nodes) +
        " nodes), more than " + format_float(MAX_GRID_WORK) + "; use a longer TIMESTEP" +
        (p.rannacher > 0 ? ", a smaller N_X or a smaller RANNACHER" : " or a smaller N_X")));
}

}  // namespace mirvon
