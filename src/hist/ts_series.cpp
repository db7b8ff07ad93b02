/*
 * Builds the name table of a resolved-series source and answers lookups from it. The constructor
 * places each cursor in a linear-probing table, cursor() probes that table, find() locates a time,
 * and asset_value() moves the cursor there or hands the question to the fallback.
 */
#include "hist/ts_series.hpp"

#include <algorithm>
#include <bit>

namespace mirvon {

TsDataSeries::TsDataSeries(std::string base, const std::unordered_map<std::string, ResolvedSeries>& series,
                           std::unique_ptr<TsData> fallback)
    : base_(std::move(base)), fallback_(std::move(fallback)) {
    cursors_.reserve(series.size());
    // bit_ceil(2n + 1) keeps the table more than twice the cursor count, so probes always reach an
    // empty slot and stop: 3 series give 8 slots, and none gives 1 empty slot.
    slots_.assign(std::bit_ceil(2 * series.size() + 1), 0);
    slot_mask_ = slots_.size() - 1;
    for (const auto& [name, resolved] : series) {
        std::size_t slot = hash(name) & slot_mask_;
        while (slots_[slot] != 0) slot = (slot + 1) & slot_mask_;
        cursors_.push_back(Cursor{name, resolved});
        slots_[slot] = static_cast<std::uint32_t>(cursors_.size());
    }
}

std::size_t TsDataSeries::hash(const std::string& name) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return static_cast<std::size_t>(hash);
}

const TsDataSeries::Cursor* TsDataSeries::cursor(const std::string& name) const {
    for (std::size_t slot = hash(name) & slot_mask_; slots_[slot] != 0; slot = (slot + 1) & slot_mask_) {
        const Cursor& candidate = cursors_[slots_[slot] - 1];
        if (candidate.name == name) return &candidate;
    }
    return nullptr;
}

std::optional<std::size_t> TsDataSeries::find(const Cursor& cursor, std::int64_t time) {
    const auto times = cursor.series.times;
    // Checks the last position found and the one after it before falling back to a binary search
    // over the strictly increasing times.
    for (std::size_t k = cursor.at; k < times.size() && k <= cursor.at + 1; ++k)
        if (times[k] == time) return k;
    const auto found = std::lower_bound(times.begin(), times.end(), time);
    if (found == times.end() || *found != time) return std::nullopt;
    return static_cast<std::size_t>(found - times.begin());
}

std::expected<double, ModelError> TsDataSeries::asset_value(const std::string& name, std::int64_t time) const {
    // The base asset is worth 1 and is never looked up.
    if (name == base_) return 1.0;
    if (const Cursor* resolved = cursor(name)) {
        if (const auto k = find(*resolved, time)) {
            // Saving the position lets the next question for a later time hit the fast check.
            resolved->at = *k;
            return resolved->series.values[*k];
        }
    }
    return fallback_->asset_value(name, time);
}

}  // namespace mirvon
