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
#include <vector>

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
    TsDataSeries(std::string base, const std::unordered_map<std::string, ResolvedSeries>& series,
                 std::unique_ptr<TsData> fallback);
    std::expected<double, ModelError> asset_value(const std::string& name, std::int64_t time) const override;

private:
    struct Cursor {
        std::string name;
        ResolvedSeries series;
        // Where the last answer was found: the engine walks time forward, so
        // the next question for this asset is usually here or one further on.
        mutable std::size_t at = 0;
    };
    // The asset's cursor, if it was resolved. The engine asks once per event,
    // so the names sit in an open-addressed table of a power-of-two size
    // hashed by FNV-1a: a probe or two over a flat array, where a node-based
    // map with a general string hash takes several times the instructions.
    const Cursor* cursor(const std::string& name) const;
    // The position of `time` in the asset's times, if it was resolved.
    static std::optional<std::size_t> find(const Cursor& cursor, std::int64_t time);
    static std::size_t hash(const std::string& name);

    std::string base_;
    std::vector<Cursor> cursors_;
    // Per slot: 1 + the cursor's position, or 0 for an empty slot. At most
    // half full, so every probe ends at an empty slot.
    std::vector<std::uint32_t> slots_;
    std::size_t slot_mask_ = 0;
    std::unique_ptr<TsData> fallback_;
};

}  // namespace mirvon
