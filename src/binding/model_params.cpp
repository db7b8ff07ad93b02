#include "binding/model_params.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "core/format.hpp"
#include "model/regression.hpp"
#include "binding/dataset.hpp"

namespace mirvon::py {

namespace {

// Both keys are optional; without regressors every choice compares with the
// path's own continuation, as before they existed.
std::expected<ChoiceRegression, PyParseError> get_choice_regression(PyObject* mc, std::uint64_t paths) {
    ChoiceRegression out;
    auto regressors = get_optional<std::vector<std::string>>(mc, "REGRESSORS");
    MIRVON_TRY(regressors);
    if (*regressors) out.regressors = std::move(**regressors);
    auto degree = get_optional<std::int64_t>(mc, "DEGREE");
    MIRVON_TRY(degree);
    if (*degree) {
        const std::int64_t d = **degree;
        // A fit needs at least as many paths as basis functions.
        if (d < 1 || !polynomial_basis_size(out.regressors.size(), static_cast<std::size_t>(d), paths))
            return std::unexpected(PyParseError::InvalidValue{"DEGREE", std::to_string(d)});
        out.degree = static_cast<std::size_t>(d);
    }
    return out;
}

// Optional: without it every step is Crank-Nicolson.
std::expected<std::size_t, PyParseError> get_rannacher(PyObject* fd) {
    auto n = get_optional<std::uint64_t>(fd, "RANNACHER");
    MIRVON_TRY(n);
    if (!*n) return 0;
    // Beyond this the count of implicit-Euler steps, 2n, wraps around.
    if (**n > std::numeric_limits<std::size_t>::max() / 2)
        return std::unexpected(PyParseError::InvalidValue{"RANNACHER", std::to_string(**n)});
    return static_cast<std::size_t>(**n);
}

// Optional: without it phi is taken at each step's start.
std::expected<PhiRule, PyParseError> get_phi_rule(PyObject* hw) {
    auto text = get_optional<std::string>(hw, "PHI");
    MIRVON_TRY(text);
    if (!*text || **text == "start") return PhiRule::Start;
    if (**text == "average") return PhiRule::Average;
    return std::unexpected(PyParseError::InvalidValue{"PHI", **text});
}

}  // namespace

std::expected<MCParams, PyParseError> get_mc_params(PyObject* dataset) {
    auto assets = create_assets(dataset);
    MIRVON_TRY(assets);
    auto mc = get_dict(dataset, MC_SECTION);
    MIRVON_TRY(mc);
    auto paths = get_typed<std::uint64_t>(mc->get(), "PATHS");
    MIRVON_TRY(paths);
    // The price is a mean over paths: there must be at least one.
    if (*paths == 0) return std::unexpected(PyParseError::InvalidValue{"PATHS", "0"});
    // The dataset must carry a whole-number SEED, though the model object
    // draws its own numbers and no engine reads it.
    MIRVON_TRY(get_typed<std::uint64_t>(mc->get(), "SEED"));
    auto flags = get_flag(mc->get());
    MIRVON_TRY(flags);
    auto regression = get_choice_regression(mc->get(), *paths);
    MIRVON_TRY(regression);
    auto pricing_ts = get_typed<std::int64_t>(dataset, "PRICING_TS");
    MIRVON_TRY(pricing_ts);
    return MCParams{std::move(*assets), static_cast<std::size_t>(*paths), *pricing_ts, *flags,
                    std::move(*regression)};
}

std::expected<Fixed, PyParseError> fixed_from_dataset(PyObject* dataset, std::optional<std::uint32_t> flags) {
    auto assets = create_assets(dataset);
    MIRVON_TRY(assets);
    auto pricing_ts = get_typed<std::int64_t>(dataset, "PRICING_TS");
    MIRVON_TRY(pricing_ts);
    if (flags) return Fixed(std::move(*assets), *pricing_ts, *flags);
    std::uint32_t section_flags = 0;
    // The section is optional: any failure to find it means no flags.
    if (auto section = get_dict(dataset, FIXED_SECTION)) {
        auto f = get_flag(section->get());
        MIRVON_TRY(f);
        section_flags = *f;
    }
    return Fixed(std::move(*assets), *pricing_ts, section_flags);
}

std::expected<FdParams, PyParseError> get_fd_1f(PyObject* dataset, std::optional<std::uint32_t> flags) {
    auto assets = create_assets(dataset);
    MIRVON_TRY(assets);
    auto fd = get_dict(dataset, GRID_SECTION);
    MIRVON_TRY(fd);
    auto n_x = get_typed<std::uint64_t>(fd->get(), "N_X");
    MIRVON_TRY(n_x);
    // The grid needs a centre node and one node on each side.
    if (*n_x == 0) return std::unexpected(PyParseError::InvalidValue{"N_X", "0"});
    // Beyond this the node count 2 N_X + 1 wraps around to a small grid.
    if (*n_x > (std::numeric_limits<std::size_t>::max() - 1) / 2)
        return std::unexpected(PyParseError::InvalidValue{"N_X", std::to_string(*n_x)});
    auto max_x = get_typed<double>(fd->get(), "MAX_X");
    MIRVON_TRY(max_x);
    if (!(*max_x > 0.0) || !std::isfinite(*max_x))
        return std::unexpected(PyParseError::InvalidValue{"MAX_X", format_float(*max_x)});
    auto timestep = get_typed<double>(fd->get(), "TIMESTEP");
    MIRVON_TRY(timestep);
    // A step that truncates to no whole millisecond would never move the lattice.
    if (!step_length_ms(*timestep))
        return std::unexpected(PyParseError::InvalidValue{"TIMESTEP", format_float(*timestep)});
    std::expected<std::uint32_t, PyParseError> section_flags = flags ? *flags : get_flag(fd->get());
    MIRVON_TRY(section_flags);
    auto rannacher = get_rannacher(fd->get());
    MIRVON_TRY(rannacher);
    auto pricing_ts = get_typed<std::int64_t>(dataset, "PRICING_TS");
    MIRVON_TRY(pricing_ts);
    const auto nx = static_cast<std::size_t>(*n_x);
    return FdParams{std::move(*assets), nx, *max_x, 2 * nx + 1, *timestep, *pricing_ts, *section_flags, *rannacher};
}

std::expected<BlackScholesCN, PyParseError> black_scholes_from_dataset(PyObject* dataset,
                                                                      std::optional<std::uint32_t> flags) {
    auto params = get_fd_1f(dataset, flags);
    MIRVON_TRY(params);
    auto bs = get_dict(dataset, "BS");
    MIRVON_TRY(bs);
    auto vol = get_typed<double>(bs->get(), "VOL");
    MIRVON_TRY(vol);
    auto asset = get_typed<std::string>(bs->get(), "ASSET");
    MIRVON_TRY(asset);
    return BlackScholesCN(std::move(*params), std::move(*asset), *vol);
}

std::expected<HullWhiteCN, PyParseError> hull_white_from_dataset(PyObject* dataset,
                                                                std::optional<std::uint32_t> flags) {
    auto params = get_fd_1f(dataset, flags);
    MIRVON_TRY(params);
    auto hw = get_dict(dataset, "HW");
    MIRVON_TRY(hw);
    auto meanrev = get_typed<double>(hw->get(), "MEANREV");
    MIRVON_TRY(meanrev);
    auto vol = get_typed<double>(hw->get(), "VOL");
    MIRVON_TRY(vol);
    auto phi = get_phi_rule(hw->get());
    MIRVON_TRY(phi);
    return HullWhiteCN(std::move(*params), *meanrev, *vol, *phi);
}

}  // namespace mirvon::py
