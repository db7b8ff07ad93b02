// Market data and model parameters read from the dataset dictionary.
#pragma once
#include <expected>
#include <optional>

#include "fd/black_scholes.hpp"
#include "fd/hull_white.hpp"
#include "model/fixed_model.hpp"
#include "model/monte_carlo.hpp"
#include "binding/py_errors.hpp"

namespace mirvon::py {

// The dataset section each model reads, which holds its "FLAGS".
inline constexpr const char* FIXED_SECTION = "FIXED";
inline constexpr const char* MC_SECTION = "MC";
inline constexpr const char* GRID_SECTION = "FD";

std::expected<Assets, PyParseError> create_assets(PyObject* dataset);
std::expected<MCParams, PyParseError> get_mc_params(PyObject* dataset);
// `flags`, when given, are the statistics to record in place of the
// section's "FLAGS", which is then not read at all.
std::expected<Fixed, PyParseError> fixed_from_dataset(PyObject* dataset,
                                                      std::optional<std::uint32_t> flags = std::nullopt);
std::expected<FdParams, PyParseError> get_fd_1f(PyObject* dataset, std::optional<std::uint32_t> flags = std::nullopt);
std::expected<BlackScholesCN, PyParseError> black_scholes_from_dataset(
    PyObject* dataset, std::optional<std::uint32_t> flags = std::nullopt);
std::expected<HullWhiteCN, PyParseError> hull_white_from_dataset(PyObject* dataset,
                                                                std::optional<std::uint32_t> flags = std::nullopt);

}  // namespace mirvon::py
