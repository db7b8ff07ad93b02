// The book entry: every contract of one events batch priced in one call, on
// one dataset and one set of expressions parsed once, over a pool of native
// threads. The binding only converts the arguments, supplies the texts of
// the exceptions and the beat of the calling thread (signals, progress), and
// converts the results; the pool and the per-contract loop are the core's.
#include <sched.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "book/book_run.hpp"
#include "book/contract_pricers.hpp"
#include "binding/arguments.hpp"
#include "binding/arrow_import.hpp"
#include "binding/entry_functions.hpp"
#include "binding/entry_guard.hpp"
#include "binding/interpreter_lock.hpp"
#include "binding/model_params.hpp"
#include "binding/stats_output.hpp"
#include "binding/timetable_builder.hpp"

namespace mirvon::py {

namespace {

// The function's name, placed in front of every argument error so messages read "price_book()
// argument ...".
constexpr const char* FUNCTION = "price_book";
// Slot i of this array names a[i] in price_book, so reordering these names shifts every a[...]
// lookup below.
constexpr std::array<const char*, 11> BOOK_PARAMS = {"events_rb", "offsets", "dataset", "expressions", "model",
                                                     "priced_track", "errors", "flags", "threads", "progress",
                                                     "sensitivities"};
// The leading parameters, events_rb to model, given to bind_arguments as the positional count.
constexpr std::size_t BOOK_POSITIONAL = 5;

// Statistics a book can return; the other bits of "FLAGS" change nothing here.
constexpr std::uint32_t BOOK_STATISTICS = FLAG_CHOICES | FLAG_CASHFLOW;

// Progress goes to Python a few times a second at most.
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(250);

// Sets ValueError and returns nullptr, so a PyObject* path can return it directly;
// optional-returning helpers pair it with the comma operator to yield nullopt.
PyObject* value_error(const std::string& text) {
    PyErr_SetString(PyExc_ValueError, text.c_str());
    return nullptr;
}

// An int argument (not a bool), or nothing with an exception set.
std::optional<long long> int_argument(const char* parameter, PyObject* value) {
    // bool is a subclass of int in Python, so PyLong_Check alone would let True and False through;
    // they are refused here.
    if (!PyLong_Check(value) || PyBool_Check(value)) {
        argument_type_error(FUNCTION, parameter, "int", value);
        return std::nullopt;
    }
    const long long v = PyLong_AsLongLong(value);
    // -1 is also a valid value; only with an exception pending (an OverflowError past long long,
    // for example) is it a failure.
    if (v == -1 && PyErr_Occurred()) return std::nullopt;
    return v;
}

// Whether a buffer's format is a native little-endian 64-bit signed integer.
bool is_int64_format(const Py_buffer& view) {
    // The itemsize test comes first, so 'l' matches only where a long is 8 bytes.
    if (view.itemsize != 8 || view.format == nullptr) return false;
    const char* f = view.format;
    // Skips one prefix for native or little-endian order; '>' and '!' stay in place and make the
    // comparison fail. Example: "<q" becomes "q" and matches.
    if (*f == '@' || *f == '=' || *f == '<') ++f;
    return (std::strcmp(f, "q") == 0 || std::strcmp(f, "l") == 0);
}

// The contracts' row offsets, checked against the batch's rows; nothing with
// an exception set when they are malformed.
std::optional<std::vector<std::int64_t>> read_offsets(PyObject* object, std::int64_t rows) {
    Py_buffer view;
    // RECORDS_RO asks for strides and format, so a strided view such as arr[::2] is accepted and
    // copied element by element.
    if (PyObject_GetBuffer(object, &view, PyBUF_RECORDS_RO) != 0) {
        // When the pending exception is not one that may be cleared, it is kept and returned;
        // otherwise a TypeError naming the expected argument replaces it.
        if (!clear_ordinary_exception()) return std::nullopt;
        argument_type_error(FUNCTION, "offsets", "a 1-D int64 array (an object with the buffer protocol)", object);
        return std::nullopt;
    }
    std::optional<std::vector<std::int64_t>> out;
    if (view.ndim != 1 || !is_int64_format(view)) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'offsets' must be a 1-D int64 array, not %d-D of format '%s'",
                     FUNCTION, view.ndim, view.format ? view.format : "B");
    } else {
        out.emplace(static_cast<std::size_t>(view.shape[0]));
        const auto* base = static_cast<const char*>(view.buf);
        // memcpy at strides[0] steps over gaps between items and does not rely on the buffer's
        // alignment.
        for (Py_ssize_t i = 0; i < view.shape[0]; ++i)
            std::memcpy(&(*out)[static_cast<std::size_t>(i)], base + i * view.strides[0], sizeof(std::int64_t));
    }
    // The buffer is released before validation, so every return below has already let go of it.
    PyBuffer_Release(&view);
    if (!out) return std::nullopt;
    const auto& o = *out;
    std::string problem;
    // Contract c owns rows [o[c], o[c+1]), so there is one more offset than contracts. Example: 10
    // rows and [0, 4, 4, 10] give 3 contracts, the second with no rows; equal neighbours pass,
    // only a decrease is refused.
    if (o.empty()) {
        problem = "holds no value; it needs one more than there are contracts, starting at 0";
    } else if (o.front() != 0) {
        problem = "must start at 0, not " + std::to_string(o.front());
    } else if (o.back() != rows) {
        problem = "must end at the batch's " + std::to_string(rows) + " rows, not " + std::to_string(o.back());
    } else {
        for (std::size_t i = 0; i + 1 < o.size(); ++i)
            if (o[i + 1] < o[i]) {
                problem = "must not decrease: offsets[" + std::to_string(i) + "] is " + std::to_string(o[i]) +
                          ", offsets[" + std::to_string(i + 1) + "] is " + std::to_string(o[i + 1]);
                break;
            }
    }
    // value_error returns nullptr, and the comma operator then yields nullopt with the ValueError
    // set.
    if (!problem.empty()) return value_error(std::string(FUNCTION) + "() argument 'offsets' " + problem), std::nullopt;
    return out;
}

// The caller's own refusals: None, or one None or str per contract.
std::optional<std::vector<std::optional<std::string>>> read_given_errors(PyObject* object, std::size_t contracts) {
    std::vector<std::optional<std::string>> out;
    // An empty vector stands for "no refusals", even when there are contracts; callers must not
    // index it by contract in that case.
    if (object == nullptr || object == Py_None) return out;
    // A str is itself a sequence of characters, so it is refused before the sequence test.
    if (PyUnicode_Check(object) || !PySequence_Check(object)) {
        argument_type_error(FUNCTION, "errors", "None or a sequence of None or str", object);
        return std::nullopt;
    }
    // Copying into a fresh list fixes the length and items, and any error raised while iterating
    // the caller's sequence surfaces here.
    PyRef items = PyRef::steal(PySequence_List(object));
    if (!items) return std::nullopt;
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    if (static_cast<std::size_t>(n) != contracts) {
        value_error(std::string(FUNCTION) + "() argument 'errors' has " + std::to_string(n) + " items for " +
                    std::to_string(contracts) + " contracts");
        return std::nullopt;
    }
    out.resize(contracts);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);  // the list is ours and runs no code
        if (item == Py_None) continue;
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, "%s() argument 'errors' must hold None or str, not %s at %zd", FUNCTION,
                         Py_TYPE(item)->tp_name, i);
            return std::nullopt;
        }
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size);
        if (utf8 == nullptr) return std::nullopt;
        // The explicit size keeps embedded NUL characters in the text.
        out[static_cast<std::size_t>(i)] = std::string(utf8, static_cast<std::size_t>(size));
    }
    return out;
}

// The cores this process may run on.
unsigned usable_cores() {
    cpu_set_t set;
    // Counts the CPUs in the affinity mask, not the machine's, so a pinned process gets fewer
    // threads; std::max keeps the count at least 1, and a failed query gives 1.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return 1;
}

// Gives the core the binding's exception texts for each kind of failure; run_book receives it to
// word the errors of contracts that fail while running.
class ExceptionTexts final : public FailureTexts {
public:
    std::string model_error(const ModelError& e) const override { return exception_text(e); }
    std::string timetable_error(const TimeTableError& e) const override { return exception_text(PyTimeTableError(e)); }
    std::string abort(const char* what) const override { return abort_exception_text(what); }
    std::string out_of_memory() const override { return no_memory_exception_text(); }
};

// The book's model, built once from the dataset with the book's statistics.
std::expected<std::unique_ptr<ContractPricer>, PyParseError> book_pricer(const std::string& model, PyObject* dataset,
                                                                        std::uint32_t flags, bool sensitivities) {
    // Any name other than these two falls through to Hull-White; check_model has already limited
    // the name to the three accepted ones.
    if (model == "fixed") {
        auto m = fixed_from_dataset(dataset, flags);
        MIRVON_TRY(m);
        // Only the fixed pricer takes the sensitivities switch; price_book refuses sensitivities
        // for the grid models before this is reached.
        return std::make_unique<FixedPricer>(std::move(*m), sensitivities);
    }
    if (model == "blackscholes") {
        auto m = black_scholes_from_dataset(dataset, flags);
        MIRVON_TRY(m);
        return std::make_unique<GridPricer<BlackScholesCN>>(std::move(*m));
    }
    auto m = hull_white_from_dataset(dataset, flags);
    MIRVON_TRY(m);
    return std::make_unique<GridPricer<HullWhiteCN>>(std::move(*m));
}

// Whether the book prices this model; false with the exception set.
bool check_model(PyObject* model, std::string& name) {
    // Non-str models get a TypeError; the comma operator returns false with it set.
    if (!PyUnicode_Check(model)) return argument_type_error(FUNCTION, "model", "str", model), false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(model, &size);
    if (utf8 == nullptr) return false;
    name.assign(utf8, static_cast<std::size_t>(size));
    if (name == "fixed" || name == "blackscholes" || name == "hullwhite") return true;
    // "mc" gets its own message explaining why it cannot be priced in one call, rather than the
    // generic list of accepted names.
    if (name == "mc")
        return value_error(std::string(FUNCTION) +
                           "() prices 'fixed', 'blackscholes' and 'hullwhite'; the model of 'mc' is Python code, "
                           "which runs per contract"),
               false;
    PyErr_Format(PyExc_ValueError, "%s() argument 'model' must be 'fixed', 'blackscholes' or 'hullwhite', not %R",
                 FUNCTION, model);
    return false;
}

// Reports contracts done to `progress` a few times a second, on the calling thread.
class ProgressReport {
public:
    // The callable is not called here; report decides when to call it.
    explicit ProgressReport(PyObject* progress) : progress_(progress) {}
    // With the interpreter lock held; false when the call must stop.
    bool report(std::size_t done, bool last) {
        // No callback, or no change since the last report, means no call. Apart from the last
        // report, calls are rate-limited to one per PROGRESS_INTERVAL. Example: beats at 100, 200
        // and 300 ms after construction call progress only at 300 ms.
        if (progress_ == nullptr || done == reported_) return true;
        const auto now = std::chrono::steady_clock::now();
        if (!last && now < next_) return true;
        next_ = now + PROGRESS_INTERVAL;
        reported_ = done;
        PyRef count = PyRef::steal(PyLong_FromSize_t(done));
        // If the int cannot be built, result stays empty and the failure path below keeps the
        // MemoryError.
        PyRef result = count ? PyRef::steal(PyObject_CallOneArg(progress_, count.get())) : PyRef();
        if (result) return true;
        // Whatever it raised ends the call and reaches the caller.
        keep_pending_exception();
        return false;
    }

private:
    PyObject* progress_;  // borrowed from the call's arguments
    // SIZE_MAX means nothing reported yet, so a book of 0 contracts still gets one final
    // progress(0) call.
    std::size_t reported_ = static_cast<std::size_t>(-1);
    // The first interval counts from construction, so nothing is reported in the first 250 ms
    // except the final report.
    std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now() + PROGRESS_INTERVAL;
};

// Moves the prices and their priced markers out of results into the batch, so results no longer
// holds them afterwards.
PyRef prices_batch(BookResults& results, PyObject* pyarrow) {
    std::vector<arrow::OutputColumn> columns;
    columns.push_back(arrow::OutputColumn{"price", std::move(results.prices), std::move(results.priced), true});
    columns.push_back(arrow::utf8_column("error", results.errors));
    return to_pyarrow(arrow::export_batch(std::move(columns)), pyarrow);
}

// Four parallel columns, one row per record, each moved out of records.
PyRef records_batch(StatRecords& records, PyObject* pyarrow) {
    std::vector<arrow::OutputColumn> columns;
    columns.push_back(arrow::OutputColumn{"contract", std::move(records.contract), {}, true});
    columns.push_back(arrow::OutputColumn{"row", std::move(records.row), {}, true});
    columns.push_back(arrow::OutputColumn{"track", std::move(records.track), {}, true});
    columns.push_back(arrow::OutputColumn{"value", std::move(records.value), {}, true});
    return to_pyarrow(arrow::export_batch(std::move(columns)), pyarrow);
}

// (records, nodes): the derivatives by (contract, node position) and the
// market data's nodes, so that each asset name is sent once, not per record.
PyRef sensitivities_pair(SensitivityRecords& records, const CurveNodes& nodes, PyObject* pyarrow) {
    std::vector<arrow::OutputColumn> columns;
    columns.push_back(arrow::OutputColumn{"contract", std::move(records.contract), {}, false});
    columns.push_back(arrow::OutputColumn{"node", std::move(records.node), {}, false});
    columns.push_back(arrow::OutputColumn{"value", std::move(records.value), {}, false});
    PyRef derivatives = to_pyarrow(arrow::export_batch(std::move(columns)), pyarrow);
    if (!derivatives) return {};
    std::vector<std::optional<std::string>> assets, quantities;
    std::vector<double> times;
    for (std::size_t c = 0; c < nodes.curve_count(); ++c) {
        const AssetLogFwd& curve = nodes.asset(c);
        for (std::size_t k = 0; k < curve.node_count(); ++k) {
            assets.emplace_back(nodes.name(c));
            // Every node of a curve gets that curve's quote kind, "zero_rate" or "forward".
            quantities.emplace_back(curve.quote() == Quote::ZeroRate ? "zero_rate" : "forward");
            times.push_back(curve.node_time(k));
        }
    }
    std::vector<arrow::OutputColumn> node_columns;
    node_columns.push_back(arrow::utf8_column("asset", assets));
    node_columns.push_back(arrow::utf8_column("quantity", quantities));
    node_columns.push_back(arrow::OutputColumn{"node", std::move(times), {}, false});
    PyRef node_batch = to_pyarrow(arrow::export_batch(std::move(node_columns)), pyarrow);
    if (!node_batch) return {};
    // PyTuple_Pack takes its own references to both batches; the PyRefs drop theirs on return.
    return PyRef::steal(PyTuple_Pack(2, derivatives.get(), node_batch.get()));
}

// Returns (prices, cashflows, choices), plus the sensitivities pair when nodes is given; a
// statistic that was not requested is None.
PyObject* results_tuple(BookResults& results, std::uint32_t flags, const CurveNodes* nodes) {
    PyRef pyarrow = PyRef::steal(PyImport_ImportModule("pyarrow"));
    if (!pyarrow) return nullptr;
    PyRef prices = prices_batch(results, pyarrow.get());
    if (!prices) return nullptr;
    PyRef cashflows = PyRef::borrow(Py_None), choices = PyRef::borrow(Py_None);
    // The assignment inside the condition stores the batch and returns nullptr when its conversion
    // fails.
    if ((flags & FLAG_CASHFLOW) && !(cashflows = records_batch(results.cashflows, pyarrow.get()))) return nullptr;
    if ((flags & FLAG_CHOICES) && !(choices = records_batch(results.choices, pyarrow.get()))) return nullptr;
    // nodes is null exactly when sensitivities were not asked for, so the tuple then has three
    // items instead of four.
    if (!nodes) return PyTuple_Pack(3, prices.get(), cashflows.get(), choices.get());
    PyRef sensitivities = sensitivities_pair(results.sensitivities, *nodes, pyarrow.get());
    if (!sensitivities) return nullptr;
    return PyTuple_Pack(4, prices.get(), cashflows.get(), choices.get(), sensitivities.get());
}

}  // namespace

PyObject* price_book(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The calling thread only waits for the pool: it looks for signals itself.
    return guarded_call(/*polls=*/false, [&](CallContext& context) -> PyObject* {
        // Zero-initialised so a parameter that was not passed stays nullptr, which the checks
        // below read as "not given".
        std::array<PyObject*, BOOK_PARAMS.size()> a{};
        if (!bind_arguments(FUNCTION, BOOK_PARAMS.data(), a.size(), BOOK_POSITIONAL, BOOK_POSITIONAL, args, nargs,
                            kwnames, a.data()))
            return nullptr;
        auto batch = import_record_batch(FUNCTION, "events_rb", a[0]);
        if (!batch) return nullptr;
        auto offsets = read_offsets(a[1], (*batch).num_rows());
        if (!offsets) return nullptr;
        // read_offsets guarantees at least one entry, so this cannot wrap; offsets [0] means a
        // book of no contracts.
        const std::size_t contracts = offsets->size() - 1;
        if (!PyDict_Check(a[2])) return argument_type_error(FUNCTION, "dataset", "dict", a[2]), nullptr;
        if (!PyDict_Check(a[3])) return argument_type_error(FUNCTION, "expressions", "dict", a[3]), nullptr;
        std::string model;
        if (!check_model(a[4], model)) return nullptr;

        std::optional<std::int64_t> priced_track;
        if (a[5] != nullptr && a[5] != Py_None) {
            auto key = int_argument("priced_track", a[5]);
            if (!key) return nullptr;
            priced_track = *key;
        }
        auto given_errors = read_given_errors(a[6], contracts);
        if (!given_errors) return nullptr;
        std::uint32_t flags = 0;
        if (a[7] != nullptr) {
            auto f = int_argument("flags", a[7]);
            if (!f) return nullptr;
            // The 0 to 15 range is checked before masking, so out-of-range values fail even though
            // only the choice and cashflow bits are kept. Example: 15 becomes 15 &
            // BOOK_STATISTICS.
            if (*f < 0 || *f > 15)
                return value_error(std::string(FUNCTION) + "() argument 'flags' must be from 0 to 15, not " +
                                   std::to_string(*f));
            flags = static_cast<std::uint32_t>(*f) & BOOK_STATISTICS;
        }
        unsigned threads = 0;
        if (a[8] != nullptr && a[8] != Py_None) {
            auto t = int_argument("threads", a[8]);
            if (!t) return nullptr;
            if (*t < 1) return value_error(std::string(FUNCTION) + "() argument 'threads' must be at least 1, not " +
                                           std::to_string(*t));
            // Values above 65536 are capped there rather than refused.
            threads = static_cast<unsigned>(std::min<long long>(*t, 1 << 16));
        } else {
            // Without an explicit count, one thread per usable core.
            threads = usable_cores();
        }
        PyObject* progress = (a[9] != nullptr && a[9] != Py_None) ? a[9] : nullptr;
        if (progress != nullptr && !PyCallable_Check(progress))
            return argument_type_error(FUNCTION, "progress", "None or a callable", progress), nullptr;
        bool sensitivities = false;
        if (a[10] != nullptr) {
            if (!PyBool_Check(a[10])) return argument_type_error(FUNCTION, "sensitivities", "bool", a[10]), nullptr;
            sensitivities = a[10] == Py_True;
        }
        if (sensitivities && model != "fixed")
            return value_error(std::string(FUNCTION) + "() carries exact sensitivities through the 'fixed' model "
                               "only; the grids' come from their own grid and from bumped datasets");

        BookRequest request;
        request.offsets = *offsets;
        request.given_errors = *given_errors;
        request.flags = flags;
        request.threads = threads;
        request.sensitivities = sensitivities;

        // What the whole book shares, in the order a single contract reads
        // it; a failure there is every contract's failure.
        std::optional<std::string> book_failure;
        // From here on, a failure of shared data is not raised; it becomes a text that every
        // contract reports as its error.
        auto events = Events::create(*batch);
        if (!events) book_failure = exception_text(PyTimeTableError(std::move(events.error())));
        std::shared_ptr<const Expressions> expressions;
        if (!book_failure) {
            auto read = read_expressions(a[3]);
            // An exception raised while reading (from a caller's object, say) propagates as is,
            // while a parse failure becomes the book's failure text.
            if (has_pending_exception()) return nullptr;
            if (!read) book_failure = exception_text(PyTimeTableError(std::move(read.error())));
            else expressions = std::make_shared<const Expressions>(std::move(*read));
        }
        std::optional<BookDictionaries> dictionaries;
        if (!book_failure) {
            auto d = BookDictionaries::create(*events, *expressions);
            if (!d) book_failure = exception_text(PyTimeTableError(std::move(d.error())));
            else dictionaries.emplace(std::move(*d));
        }
        // priced_track is only checked when the dictionaries were built; when the book fails as a
        // whole it is not used.
        if (dictionaries && priced_track) {
            const auto k = *priced_track;
            // The key must lie within the track dictionary and name a text; a key in range that
            // has no text is refused too.
            if (k < 0 || k >= events->track.num_values() || dictionaries->track_text(k) == BookDictionaries::NO_TEXT)
                return value_error(std::string(FUNCTION) + "() argument 'priced_track' must be a key of a name in the "
                                   "\"track\" dictionary (0 to " + std::to_string(events->track.num_values() - 1) +
                                   "), not " + std::to_string(k));
            request.priced_track = k;
        }
        std::unique_ptr<ContractPricer> pricer;
        if (!book_failure) {
            auto built = book_pricer(model, a[2], flags, sensitivities);
            // Python exceptions raised while building the model propagate; parse errors become the
            // book's failure text.
            if (has_pending_exception()) return nullptr;
            if (!built) book_failure = exception_text(std::move(built.error()));
            else pricer = std::move(*built);
        }

        BookResults results;
        ProgressReport report(progress);
        if (book_failure) {
            // Every contract gets the book's failure text; no pool is run.
            results = fail_every_contract(request, *book_failure);
        } else {
            // The memory check runs before the lock is released, so its error can be raised at
            // once.
            if (auto ok = check_book_memory(request); !ok) return raise(ok.error());
            // Points into the local optional, which outlives run_book.
            request.events = &*events;
            const ExceptionTexts texts;
            // Called between waits for the pool: signals first, then progress.
            auto beat = [&](std::size_t done) {
                // The beat runs on the calling thread and takes the lock back for the signal check
                // and the callback.
                WithInterpreter lock;
                // When context.check_now() reports false, the progress call for that beat is
                // skipped.
                if (!context.check_now()) report.report(done, false);
            };
            {
                // The lock stays released for the whole run, so the pool and other Python threads
                // can proceed; only beat takes it back.
                WithoutInterpreter unlocked;
                results = run_book(request, *dictionaries, expressions, *pricer, texts, &context, beat);
            }
        }
        // A signal that came after the last beat still stops the call.
        if (stop_for_signals()) return nullptr;
        // Forced final report: progress sees the full count once, and an exception it raises fails
        // the call.
        if (!report.report(contracts, true)) return nullptr;
        // A book that failed as a whole has no market data to list nodes of.
        const auto* fixed = dynamic_cast<const FixedPricer*>(pricer.get());
        std::optional<CurveNodes> no_curves;
        const CurveNodes* nodes = nullptr;
        if (sensitivities) {
            if (fixed != nullptr) {
                nodes = fixed->curve_nodes();
            } else {
                // An empty curve set keeps the four-item result shape, with a sensitivities pair
                // that has no records and no nodes.
                no_curves.emplace(Assets("", {}));
                nodes = &*no_curves;
            }
        }
        return results_tuple(results, flags, nodes);
    });
}

}  // namespace mirvon::py
