// A backtest source that answers from values resolved ahead of the run: for
// each asset, its value at each of a set of times. The engine asks for an
// asset at a time it was resolved for without leaving native code; any other
// question goes to the fallback source, so resolving only part of a contract's
// lookups changes no result.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "hist/ts_data.hpp"

namespace mirvon {

// One asset's resolved values: times strictly increasing, one value per time.
// The spans borrow storage that the creator keeps alive for the source's life.
struct ResolvedSeries {
    std::span<const std::int64_t> times;
    std::span<const double> values;
};

class TsDataSeries final : public TsData {
public:
    TsDataSeries(std::string base, std::unordered_map<std::string, ResolvedSeries> series,
                 std::unique_ptr<TsData> fallback);
    std::expected<double, ModelError> asset_value(const std::string& name, std::int64_t time) const override;

private:
    struct Cursor {
        ResolvedSeries series;
        // Where the last answer was found: the engine walks time forward, so
        // the next question for this asset is usually here or one further on.
        mutable std::size_t at = 0;
    };
    // The position of `time` in the asset's times, if it was resolved.
    static std::optional<std::size_t> find(const Cursor& cursor, std::int64_t time);

    // Asset names are short and asked for once per event: FNV-1a hashes them
    // in a few instructions where the library's general string hash takes dozens.
    struct NameHash {
        std::size_t operator()(const std::string& name) const noexcept;
    };

    std::string base_;
    std::unordered_map<std::string, Cursor, NameHash> series_;
    std::unique_ptr<TsData> fallback_;
};

}  // namespace mirvon
