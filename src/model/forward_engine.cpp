/*
 * Runs the forward pass of a pricing. After a memory check, each event in timetable order gets the
 * model's discount, a discounted quantity and a booked slot, and choice events keep regressors
 * when a regression is given. The backward roll then turns the booked slots into the ledger.
 */
#include "model/forward_engine.hpp"

#include <optional>

#include "core/stop_check.hpp"
#include "model/forward_budget.hpp"
#include "model/payment_runs.hpp"

namespace mirvon {

std::expected<Ledger, ModelError> calculate_forward(const ForwardEngine& engine, const TimeTable& tt,
                                                    std::uint32_t flags) {
    MIRVON_TRY(check_forward_memory(engine.paths(), tt, flags));
    FwdModelStateGeneric state(tt, engine.paths());
    const ChoiceRegression* regression = engine.choice_regression();
    std::int64_t current = engine.start_time();
    Vec q;  // the event's discounted quantity, reusing one buffer for every event
    StopPoll poll(engine.paths());
    std::optional<PaymentRuns> runs;
    if (PaymentRuns::worthwhile(engine.paths())) runs.emplace((flags & FLAG_CASHFLOW) != 0);
    for (std::size_t i = 0; i < tt.num_events(); ++i) {
        if (poll.stop()) return std::unexpected(stop_error());
        auto time = tt.time_at(i);
        if (!time) return std::unexpected(event_error(tt, i, engine.missing_time_cause()));
        // Equal times are allowed; only a step back in time fails.
        if (*time < current) return std::unexpected(event_in_past(tt, i, current));
        MIRVON_TRY(engine.on_event_time(state, *time, current));
        q.assign(state.discount.begin(), state.discount.end());
        // q is the discount times the event's quantity; for example, discount {0.95} and quantity
        // 100 give {95}.
        for (double& x : q) x *= tt.quantity_at(i);
        MIRVON_TRY(value_event(engine, state, tt, i, *time, q));
        if (regression && tt.op_at(i).is_choice()) {
            // Regressors are valued at the event's own time, after its slot is booked.
            auto values = value_regressors(engine, state, tt, i, *time, regression->regressors, engine.paths());
            MIRVON_TRY(values);
            state.graph.save_regressors(i, std::move(*values));
        }
        if (runs) runs->after_event(state.graph, tt, i);
        current = *time;
    }
    MIRVON_TRY(state.evolve_pvs_backward(tt, flags, regression));
    return std::move(state).into_ledger();
}

std::expected<Vec, ModelError> market_value(const Assets& assets, const Vec& q, const std::string& name,
                                            double t) {
    auto forward = assets.asset_value(name, t);
    MIRVON_TRY(forward);
    return scaled(q, *forward);
}

}  // namespace mirvon
