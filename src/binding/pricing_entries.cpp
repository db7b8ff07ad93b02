// The four pricing functions: convert the arguments, build the timetable,
// build the model from the dataset, run its engine, hand the statistics over.
#include <array>
#include <variant>

#include "binding/arguments.hpp"
#include "binding/arrow_import.hpp"
#include "binding/entry_functions.hpp"
#include "binding/entry_guard.hpp"
#include "binding/interpreter_lock.hpp"
#include "binding/pending_exception.hpp"
#include "binding/model_params.hpp"
#include "binding/py_mc_model.hpp"
#include "binding/stats_output.hpp"
#include "binding/timetable_builder.hpp"

namespace mirvon::py {

namespace {

using EntryError = std::variant<PyParseError, ModelError>;

// What one engine run hands back to its entry: the price returned as a float, and the ledger and
// flags that py_save_stats writes into py_state. The flags travel here because the model they came
// from is a local of the pricing lambda and is gone before the statistics are saved.
struct Priced {
    double price;
    Ledger ledger;
    std::uint32_t flags;
};

// Runs an engine on a built model, keeping the price, the ledger and the flags.
template <class Engine>
std::expected<Priced, EntryError> run_engine(const Engine& engine, const TimeTable& tt, std::uint32_t flags) {
    // Other Python threads run meanwhile; callbacks take the lock for themselves.
    WithoutInterpreter unlocked;
    // calculate runs first because price reads the finished ledger; an error from either ends the
    // run and comes back as the EntryError.
    auto ledger = engine.calculate(tt);
    MIRVON_TRY(ledger);
    auto price = engine.price(*ledger);
    MIRVON_TRY(price);
    // The return value is built before unlocked is destroyed, so the entry holds the interpreter
    // lock again when it checks signals and saves statistics.
    return Priced{*price, std::move(*ledger), flags};
}

// The grid engine's operations are free functions over the model.
template <class Model>
struct GridEngine {
    // Borrowed; price_on_grid keeps the model alive as a local until run_engine has returned.
    const Model& model;
    std::expected<Ledger, ModelError> calculate(const TimeTable& tt) const {
        return calculate_fd(model, tt);
    }
    std::expected<double, ModelError> price(const Ledger& ledger) const { return price_fd(model, ledger); }
};

// The order fixes where each argument lands: a[0] events_rb, a[1] py_state, a[2] dataset, a[3]
// expressions.
constexpr std::array<const char*, 4> PRICE_PARAMS = {"events_rb", "py_state", "dataset", "expressions"};

// The shared driver of the four pricing functions; `price` builds the model
// from the dataset and runs its engine.
template <class PriceFn>
PyObject* price_entry(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      PriceFn price) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 4> a{};
        // A false return ends the call with null, leaving whatever bind_arguments reported.
        if (!bind_arguments(function, PRICE_PARAMS, args, nargs, kwnames, a)) return nullptr;
        auto batch = import_record_batch(function, "events_rb", a[0]);
        if (!batch) return nullptr;
        // py_state is not checked here: only mc_price builds a model around it, and every entry
        // passes it on to py_save_stats.
        PyObject* py_state = a[1];
        // The comma expression reports through argument_type_error, drops its result and still
        // returns null.
        if (!PyDict_Check(a[2])) return argument_type_error(function, "dataset", "dict", a[2]), nullptr;
        if (!PyDict_Check(a[3])) return argument_type_error(function, "expressions", "dict", a[3]), nullptr;

        // The timetable is built before the dataset is read, so a timetable error is the one
        // reported when both are wrong.
        auto tt = create_contract_timetable(*batch, a[3]);
        if (!tt) return raise(tt.error());
        std::expected<Priced, EntryError> priced = price(*tt, a[2], py_state);
        // visit hands the active member, a parse or a model error, to the matching raise overload.
        if (!priced) return std::visit([](const auto& e) { return raise(e); }, priced.error());
        // A signal that came after the engine's last look still keeps the statistics back.
        if (stop_for_signals()) return nullptr;
        // Reached only after a successful price and no stop, so a failed or interrupted run writes
        // no statistics.
        if (auto ok = py_save_stats(priced->flags, priced->ledger, py_state); !ok) return raise(ok.error());
        return PyFloat_FromDouble(priced->price);
    });
}

// Model is the grid model type and Build its dataset parser, whose PyParseError comes back as the
// EntryError.
template <class Model, class Build>
std::expected<Priced, EntryError> price_on_grid(const TimeTable& tt, PyObject* dataset, Build build) {
    std::expected<Model, PyParseError> model = build(dataset);
    MIRVON_TRY(model);
    return run_engine(GridEngine<Model>{*model}, tt, model->params().flags);
}

}  // namespace

// Only this entry drives its model through py_state: the Python object's advance and get_value run
// the simulation.
PyObject* mc_price(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return price_entry("mc_price", args, nargs, kwnames,
                       [](const TimeTable& tt, PyObject* dataset, PyObject* py_state) -> std::expected<Priced, EntryError> {
                           auto params = get_mc_params(dataset);
                           MIRVON_TRY(params);
                           // flags is copied before params is moved into the model.
                           const std::uint32_t flags = params->flags;
                           MCPy model(std::move(*params), py_state);
                           return run_engine(MonteCarlo(model), tt, flags);
                       });
}

// The fixed model serves as its own engine: run_engine calls its calculate and price directly.
PyObject* fixed_price(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return price_entry("fixed_price", args, nargs, kwnames,
                       [](const TimeTable& tt, PyObject* dataset, PyObject*) -> std::expected<Priced, EntryError> {
                           auto model = fixed_from_dataset(dataset);
                           MIRVON_TRY(model);
                           return run_engine(*model, tt, model->flags());
                       });
}

// Hull-White and Black-Scholes share the grid path and differ only in the model type and the
// parser that builds it.
PyObject* fd_hullwhite_price(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return price_entry("fd_hullwhite_price", args, nargs, kwnames,
                       [](const TimeTable& tt, PyObject* dataset, PyObject*) {
                           return price_on_grid<HullWhiteCN>(tt, dataset, [](PyObject* d) { return hull_white_from_dataset(d); });
                       });
}

PyObject* fd_blackscholes_price(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return price_entry("fd_blackscholes_price", args, nargs, kwnames,
                       [](const TimeTable& tt, PyObject* dataset, PyObject*) {
                           return price_on_grid<BlackScholesCN>(tt, dataset, [](PyObject* d) { return black_scholes_from_dataset(d); });
                       });
}

}  // namespace mirvon::py
