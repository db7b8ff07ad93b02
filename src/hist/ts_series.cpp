#include "hist/ts_series.hpp"

#include <algorithm>

namespace mirvon {

TsDataSeries::TsDataSeries(std::string base, std::unordered_map<std::string, ResolvedSeries> series,
                           std::unique_ptr<TsData> fallback)
    : base_(std::move(base)), fallback_(std::move(fallback)) {
    series_.reserve(series.size());
    for (auto& [name, resolved] : series) series_.emplace(name, Cursor{resolved});
}

std::size_t TsDataSeries::NameHash::operator()(const std::string& name) const noexcept {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return static_cast<std::size_t>(hash);
}

std::optional<std::size_t> TsDataSeries::find(const Cursor& cursor, std::int64_t time) {
    const auto times = cursor.series.times;
    for (std::size_t k = cursor.at; k < times.size() && k <= cursor.at + 1; ++k)
        if (times[k] == time) return k;
    const auto found = std::lower_bound(times.begin(), times.end(), time);
    if (found == times.end() || *found != time) return std::nullopt;
    return static_cast<std::size_t>(found - times.begin());
}

std::expected<double, ModelError> TsDataSeries::asset_value(const std::string& name, std::int64_t time) const {
    if (name == base_) return 1.0;
    const auto cursor = series_.find(name);
    if (cursor != series_.end()) {
        if (const auto k = find(cursor->second, time)) {
            cursor->second.at = *k;
            return cursor->second.series.values[*k];
        }
    }
    return fallback_->asset_value(name, time);
}

}  // namespace mirvon
