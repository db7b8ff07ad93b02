// The resolved values a backtest reads without calling Python: a dict that maps
// each asset's name to a pair (times, values) of 1-D NumPy arrays.
#pragma once
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hist/ts_series.hpp"
#include "binding/py_ref.hpp"

namespace mirvon::py {

// The arrays are read in place: the holder keeps a reference to each for as
// long as the spans are in use.
struct SeriesArgument {
    std::vector<PyRef> arrays;
    std::unordered_map<std::string, ResolvedSeries> series;
};

// Checks every entry (str keys; int64 times strictly increasing, float64
// values of the same length, both contiguous); nothing with a TypeError or
// ValueError set that names the parameter and the asset.
std::optional<SeriesArgument> series_argument(const char* function, const char* parameter, PyObject* value);

}  // namespace mirvon::py
