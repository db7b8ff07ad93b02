#include "model/payment_runs.hpp"

namespace mirvon {

void PaymentRuns::after_event(EvGraph& graph, const TimeTable& tt, std::size_t i) {
    auto track = tt.track_key_at(i);
    if (!track) return;  // the roll reports the missing track; nothing here may hide it
    const auto k = static_cast<std::uint64_t>(*track);
    EvState& slot = graph.at(i);
    if (auto* ref = std::get_if<EvState::TrackRef>(&slot.v)) {
        // The referenced track is read here, and this track gets a value
        // known only in the roll.
        open_.erase(ref->track);
        open_.erase(k);
        return;
    }
    if (std::holds_alternative<EvState::Empty>(slot.v)) return;  // a snapper books nothing
    if (!std::holds_alternative<EvState::Pay>(slot.v) || tt.op_at(i).kind != Op::Kind::Add) {
        open_.erase(k);
        return;
    }
    auto [run, fresh] = open_.try_emplace(k, i);
    if (!fresh) extend(graph.at(run->second), slot);
    run->second = i;
}

void PaymentRuns::extend(EvState& earlier, EvState& latest) {
    Vec& value = std::get<EvState::Pay>(latest.v).value;
    if (!records_cashflows_) {
        // Values of lengths that do not broadcast stay apart: the roll reports them.
        if (add_assign(value, std::get<EvState::Pay>(earlier.v).value)) earlier.v = EvState::Empty{};
        return;
    }
    auto* head = std::get_if<EvState::Pay>(&earlier.v);
    const Vec& total_so_far = head ? head->value : std::get<EvState::RunEnd>(earlier.v).data->total;
    if (!broadcast_len(total_so_far.size(), value.size())) return;
    // The same additions as without records: each payment onto the total so far.
    auto end = std::make_unique<EvState::RunEnd::Data>();
    if (head) {
        end->total = head->value;
        earlier.v = EvState::Counted{std::move(head->value)};
    } else {
        EvState::RunEnd::Data& before = *std::get<EvState::RunEnd>(earlier.v).data;
        end->total = std::move(before.total);
        earlier.v = EvState::Counted{std::move(before.own)};
    }
    (void)add_assign(end->total, value);  // the lengths broadcast, checked above
    end->own = std::move(value);
    latest.v = EvState::RunEnd{std::move(end)};
}

}  // namespace mirvon
