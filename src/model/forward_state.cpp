/*
 * Runs the backward roll: graph slots are taken from the last event to the first. The kind of each
 * slot decides which ledger step books it on the event's track. A slot is popped only after it
 * books without error, so a failure leaves it in the graph.
 */
#include "model/forward_state.hpp"

#include <optional>

#include "core/overload.hpp"
#include "core/stop_check.hpp"
#include "model/regressed_choice.hpp"

namespace mirvon {

std::expected<void, ModelError> FwdModelStateGeneric::evolve_pvs_backward(const TimeTable& tt,
                                                                           std::uint32_t flags,
                                                                           const ChoiceRegression* regression) {
    std::optional<RegressedChoice> regressed;
    if (regression) regressed.emplace(regression->degree);
    // Choice events that kept regressors decide by the regression. Every other event, and a choice
    // without regressors, goes through the op's own rule.
    auto book = [&](std::size_t t, std::uint64_t track, Vec value) -> std::expected<void, LedgerError> {
        const Op& op = tt.op_at(t);
        if (regressed && op.is_choice()) {
            const std::vector<Vec> regressors = graph.take_regressors(t);
            if (!regressors.empty()) {
                auto decide = [&](const Vec& pv, const Vec& v) { return regressed->winners(op, v, pv, regressors); };
                return ledger.one_track_choice(track, std::move(value), decide, t, flags);
            }
        }
        return ledger.one_track_event(op, track, std::move(value), t, flags);
    };
    StopPoll poll(ledger.num_paths());
    while (graph.size() > 0) {
        if (poll.stop()) return std::unexpected(stop_error());
        const std::size_t t = graph.size() - 1;
        EvState& slot = graph.back();
        if (std::holds_alternative<EvState::Empty>(slot.v)) {
            graph.pop_back();
            continue;
        }
        auto track = tt.track_key_at(t);
        MIRVON_TRY(track);
        const auto k = static_cast<std::uint64_t>(*track);
        std::expected<void, LedgerError> booked = std::visit(
            Overload{
                [](EvState::Empty&) -> std::expected<void, LedgerError> { return {}; },
                [&](EvState::Pay& p) { return book(t, k, std::move(p.value)); },
                [&](EvState::TrackRef& r) -> std::expected<void, LedgerError> {
                    auto pv = ledger.pv_vec(r.track);
                    MIRVON_TRY(pv);
                    // The referenced track's present value is copied, because book takes its value
                    // by value and the source vector stays in the ledger.
                    return book(t, k, Vec(**pv));
                },
                [&](EvState::CondPay& c) {
                    return ledger.one_track_weights(std::move(c.data->condition), k, std::move(c.data->value),
                                                    t, flags);
                },
                [&](EvState::Counted& c) { return ledger.cf_insert(t, k, std::move(c.value)); },
                [&](EvState::RunEnd& r) -> std::expected<void, LedgerError> {
                    // The run's total moves the present value without a record of its own; the
                    // run's own value is then recorded as the event's cashflow.
                    auto added = ledger.one_track_event(tt.op_at(t), k, std::move(r.data->total), t,
                                                        flags & ~FLAG_CASHFLOW);
                    if (!added) return added;
                    return ledger.cf_insert(t, k, std::move(r.data->own));
                },
            },
            slot.v);
        MIRVON_TRY(booked);
        graph.pop_back();
    }
    return {};
}

}  // namespace mirvon
