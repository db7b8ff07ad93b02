// The event step of the backward roll: operations, choices, conditions and
// the cashflow records they keep or cancel.
#include "ledger/ledger.hpp"

namespace mirvon {

namespace {

// A choice's offered value beats the present value only when it is strictly better: larger for
// Max, smaller for any other kind. A tie keeps the present value; for example, Max with value 5
// against pv 5 gives false.
bool wins(const Op& op, double value, double pv) {
    // Comparisons with NaN are false, so a NaN never wins.
    return op.kind == Op::Kind::Max ? value > pv : value < pv;
}

// An offered value of one zero yields a record of zeros through any mask, so callers skip
// inserting it.
bool is_single_zero(const Vec& v) { return v.size() == 1 && v[0] == 0.0; }

// The value must fit the present value's length as broadcasts_to decides. The error names the
// present value's length first.
std::expected<void, LedgerError> check_fits(const Vec& pv, const Vec& value) {
    if (!broadcasts_to(value, pv.size()))
        return std::unexpected(LedgerError::Length{LengthMismatch{pv.size(), value.size()}});
    return {};
}

}  // namespace

// Writes `marker` on each path where the value wins and leaves every other entry as it was. The
// loop stops at the shorter of pv and choice.
std::expected<void, LedgerError> update_choice(const Vec& pv, ChoiceVec& choice, const Vec& value,
                                               const Op& op, std::uint64_t marker) {
    if (!op.is_choice()) return std::unexpected(LedgerError::UnknownOp{op.display()});
    MIRVON_TRY(check_fits(pv, value));
    for (std::size_t i = 0; i < pv.size() && i < choice.size(); ++i)
        if (wins(op, at_bcast(value, i), pv[i])) choice[i] = marker;
    return {};
}

// Keeps the value on the mask's true paths and 0.0 elsewhere, spreading a one-element value: mask
// {1,0,1} with value {7} gives {7,0,7}.
Vec filter(const Mask& mask, const Vec& value) {
    Vec out(mask.size(), 0.0);
    for (std::size_t i = 0; i < mask.size(); ++i)
        if (mask[i]) out[i] = at_bcast(value, i);
    return out;
}

std::expected<void, LedgerError> Ledger::one_track_event(const Op& op, std::uint64_t track, Vec value,
                                                         std::uint64_t event, std::uint32_t flags) {
    if (op.kind == Op::Kind::Add && !(flags & FLAG_CASHFLOW) && value.size() == num_paths_ &&
        !has_track_entry(track)) {
        // A track's first payment: adding it to a fresh zero vector gives
        // 0.0 + value, so the value's own storage becomes the track's vector.
        for (double& x : value) x = 0.0 + x;
        remember_track_entry(track, pvs_.emplace(track, std::move(value)).first->second);
        return {};
    }
    Vec& pv = track_entry(track);
    MIRVON_TRY(check_fits(pv, value));
    if (op.kind == Op::Kind::Add) {
        // The lengths fit, so "+" adds element by element (a one-element
        // value to every path) and cannot fail; the value is then kept as
        // the event's cashflow without a copy.
        update_each(pv, value, [](double p, double v) { return p + v; });
        if (flags & FLAG_CASHFLOW) return cf_insert(event, track, std::move(value));
        return {};
    }
    if (flags & FLAG_CASHFLOW) {
        if (op.is_choice()) {
            // Winners are found against pv before op.apply changes it at the end. The choice
            // vector below is built the same way, so both see the old present value.
            Mask mask(pv.size());
            for (std::size_t i = 0; i < pv.size(); ++i) mask[i] = wins(op, at_bcast(value, i), pv[i]);
            cf_mask(track, mask);
            if (!is_single_zero(value))
                MIRVON_TRY(cf_insert(event, track, filter(mask, value)));
        }
    }
    if ((flags & FLAG_CHOICES) && op.is_choice()) {
        ChoiceVec choice(num_paths_, 0);
        MIRVON_TRY(update_choice(pv, choice, value, op, 1));
        choices_.insert(event, track, std::move(choice));
    }
    // Every op except Add ends here; a non-choice op with the cashflow flag keeps no record.
    MIRVON_TRY(op.apply(pv, value));
    return {};
}

std::expected<void, LedgerError> Ledger::one_track_choice(std::uint64_t track, Vec value,
                                                          const ChoiceDecision& decide, std::uint64_t event,
                                                          std::uint32_t flags) {
    Vec& pv = track_entry(track);
    MIRVON_TRY(check_fits(pv, value));
    const std::span<const std::size_t> won = decide(pv, value);
    // Only the last index is checked, so this bound covers every index only when decide returns
    // them in ascending order. A bad index aborts by exception, not by error value.
    if (!won.empty() && won.back() >= pv.size()) throw EngineAbort("a choice decided for a path that does not exist");
    if (flags & FLAG_CASHFLOW) {
        Mask mask(pv.size(), false);
        for (std::size_t i : won) mask[i] = true;
        cf_mask(track, mask);
        if (!is_single_zero(value))
            MIRVON_TRY(cf_insert(event, track, filter(mask, value)));
    }
    if (flags & FLAG_CHOICES) {
        ChoiceVec choice(num_paths_, 0);
        for (std::size_t i : won) choice[i] = 1;
        choices_.insert(event, track, std::move(choice));
    }
    // Winning paths take the offered value outright, and the others keep theirs.
    for (std::size_t i : won) pv[i] = at_bcast(value, i);
    return {};
}

std::expected<void, LedgerError> Ledger::one_track_weights(Vec weights, std::uint64_t track, Vec value,
                                                           std::uint64_t event, std::uint32_t flags) {
    Vec& pv = track_entry(track);
    MIRVON_TRY(check_fits(pv, weights));
    MIRVON_TRY(check_fits(pv, value));
    if (flags & FLAG_CASHFLOW) {
        Vec keep(weights.size());
        // Records already held for the track keep the share 1 - w that stays with the old value,
        // and the new record is value times w.
        for (std::size_t i = 0; i < weights.size(); ++i) keep[i] = 1.0 - weights[i];
        cf_scale(track, keep);
        if (!is_single_zero(value)) {
            auto weighted = mul(value, weights);
            if (!weighted) return std::unexpected(LedgerError::Length{weighted.error()});
            MIRVON_TRY(cf_insert(event, track, *weighted));
        }
    }
    for (std::size_t i = 0; i < pv.size(); ++i) {
        const double w = at_bcast(weights, i);
        // For example, pv 8, value 4 and w 0.25 give 8 × 0.75 + 4 × 0.25 = 7; w 0 keeps pv and w 1
        // takes value.
        pv[i] = pv[i] * (1.0 - w) + at_bcast(value, i) * w;
    }
    return {};
}

}  // namespace mirvon
