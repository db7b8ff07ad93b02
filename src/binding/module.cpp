// The _mirvon module: the six entry functions in their order, then the backtest over
// native series and the book entry, with their text
// signatures; and the facts the Python package reads (module_facts.hpp).
#define MIRVON_IMPORT_NUMPY
#include "binding/numpy_api.hpp"

#include "binding/entry_functions.hpp"
#include "binding/module_facts.hpp"
#include "binding/pending_exception.hpp"
#include "binding/py_errors.hpp"

namespace mirvon::py {

namespace {

// Casts each fast-call entry through void (*)() to the PyCFunction type the table stores;
// METH_FASTCALL | METH_KEYWORDS tells the interpreter its real signature.
#define MIRVON_FN(name) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name))

// The interpreter reads entries up to the all-null sentinel. In each docstring, the first line
// followed by "--" and a blank line becomes the function's __text_signature__, so help() shows the
// parameter names.
PyMethodDef methods[] = {
    {"mc_price", MIRVON_FN(mc_price), METH_FASTCALL | METH_KEYWORDS,
     "mc_price(events_rb, py_state, dataset, expressions)\n--\n\n"
     "Takes the timetable as a pyarrow record batch and calculates a price by Monte Carlo,\n"
     "with py_state simulating the paths (advance, get_value) and receiving statistics (set_stat)."},
    {"fixed_price", MIRVON_FN(fixed_price), METH_FASTCALL | METH_KEYWORDS,
     "fixed_price(events_rb, py_state, dataset, expressions)\n--\n\n"
     "Takes the timetable as a pyarrow record batch and calculates a price with the deterministic\n"
     "model: discounting on the base curve, assets at their forwards."},
    {"fd_hullwhite_price", MIRVON_FN(fd_hullwhite_price), METH_FASTCALL | METH_KEYWORDS,
     "fd_hullwhite_price(events_rb, py_state, dataset, expressions)\n--\n\n"
     "Takes the timetable as a pyarrow record batch and calculates a price on a Crank-Nicolson\n"
     "grid under the one-factor Hull-White short rate model."},
    {"fd_blackscholes_price", MIRVON_FN(fd_blackscholes_price), METH_FASTCALL | METH_KEYWORDS,
     "fd_blackscholes_price(events_rb, py_state, dataset, expressions)\n--\n\n"
     "Takes the timetable as a pyarrow record batch and calculates a price on a Crank-Nicolson\n"
     "grid under Black-Scholes dynamics of one asset."},
    {"backtest_csv", MIRVON_FN(backtest_csv), METH_FASTCALL | METH_KEYWORDS,
     "backtest_csv(events_rb, py_state, _filename, base, expressions)\n--\n\n"
     "Takes the timetable as a pyarrow record batch and replays it over a constant source\n"
     "(base worth 1, every other asset 100); the cashflows go to py_state.set_stat."},
    {"backtest_py", MIRVON_FN(backtest_py), METH_FASTCALL | METH_KEYWORDS,
     "backtest_py(events_rb, py_state, expressions, base)\n--\n\n"
     "Takes the timetable as a pyarrow record batch and replays it over the values of\n"
     "py_state.get_value(name, time); the cashflows go to py_state.set_stat."},
    {"backtest_series", MIRVON_FN(backtest_series), METH_FASTCALL | METH_KEYWORDS,
     "backtest_series(events_rb, py_state, expressions, base, series)\n--\n\n"
     "Takes the timetable as a pyarrow record batch and replays it as backtest_py does, reading\n"
     "an asset's value at a time that series[name] = (int64 times, float64 values) lists from\n"
     "the arrays instead of calling py_state.get_value."},
    {"price_book", MIRVON_FN(price_book), METH_FASTCALL | METH_KEYWORDS,
     "price_book(events_rb, offsets, dataset, expressions, model, *, priced_track=None, errors=None, flags=0, "
     "threads=None, progress=None, sensitivities=False)\n--\n\n"
     "Prices every contract of a book (contract g is rows offsets[g]:offsets[g + 1] of events_rb) on\n"
     "native threads with model 'fixed', 'blackscholes' or 'hullwhite'; returns (prices, cashflows,\n"
     "choices) as pyarrow record batches, the statistics as flags (2 CHOICES, 8 CASHFLOW) asks."},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 declares that the module keeps no per-interpreter state and cannot be
// initialised again for another interpreter.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_mirvon", "basic", -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

}  // namespace mirvon::py

// The order is required: the NumPy API table must be loaded before any file calls it, and the
// abort exception type must exist before add_module_facts publishes it.
PyMODINIT_FUNC PyInit__mirvon() {
    // import_array returns null from this function with an ImportError set if NumPy cannot be
    // loaded.
    import_array();
    // Each of these init steps returns false with an exception set, so the import fails with that
    // exception.
    if (!mirvon::py::init_abort_exception()) return nullptr;
    if (!mirvon::py::init_main_thread_id()) return nullptr;
    PyObject* module = PyModule_Create(&mirvon::py::module_def);
    // On failure Py_CLEAR drops the half-built module and nulls it, so the import reports the
    // exception add_module_facts left set.
    if (module && !mirvon::py::add_module_facts(module)) Py_CLEAR(module);
    return module;
}
