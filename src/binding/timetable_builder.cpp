/*
 * Reads the Python expressions dict into phrases and snappers, and combines them with the events
 * of an Arrow batch into a TimeTable. The caller holds the interpreter lock. It is released only
 * while TimeTable::create works on the events. Each entry's errors are tagged with its name, and
 * the contract form adds a check that every event has a quantity.
 */
#include "binding/timetable_builder.hpp"


#include "binding/dataset.hpp"
#include "binding/interpreter_lock.hpp"
#include "binding/py_phrase.hpp"

namespace mirvon::py {

namespace {

std::expected<std::unique_ptr<EvalPhrase>, PyParseError> create_phrase(PyObject* entry) {
    // fn is taken as any object and inp as strings; errors from either lookup pass up unchanged.
    auto fn = get_any(entry, "fn");
    MIRVON_TRY(fn);
    auto inp = get_typed<std::vector<std::string>>(entry, "inp");
    MIRVON_TRY(inp);
    return std::make_unique<PyPhrase>(std::move(*inp), std::move(*fn));
}

// Reads one entry into the expressions; failures are not yet tagged with the name.
std::expected<void, PyParseError> read_entry(PyObject* entry, const std::string& name, Expressions& out) {
    auto type = get_typed<std::string>(entry, "type");
    MIRVON_TRY(type);
    // Phrases and snappers go to separate maps, keyed by the entry's name.
    if (*type == "phrase") {
        auto phrase = create_phrase(entry);
        MIRVON_TRY(phrase);
        out.phrases[name] = std::move(*phrase);
        return {};
    }
    if (*type == "snapper") {
        auto phrase = create_phrase(entry);
        MIRVON_TRY(phrase);
        auto outputs = get_typed<std::vector<std::string>>(entry, "out");
        MIRVON_TRY(outputs);
        // A snapper is a phrase plus the output names read from "out".
        out.snappers[name] = Snapper{std::move(*outputs), std::move(*phrase)};
        return {};
    }
    if (*type == "batch") return std::unexpected(PyParseError::message("Batch is not supported in this package"));
    // Any other type string is reported as an invalid value of "type".
    return std::unexpected(PyParseError::InvalidValue{"type", *type});
}

}  // namespace

std::expected<Expressions, PyParseError> read_expressions(PyObject* expressions) {
    Expressions out;
    // A snapshot of the items, so callables run later cannot disturb the walk.
    PyRef items = PyRef::steal(PyDict_Items(expressions));
    if (!items) return std::unexpected(PyParseError::fetch());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* key = PyTuple_GET_ITEM(pair, 0);
        PyObject* entry = PyTuple_GET_ITEM(pair, 1);
        auto name = to_string(key);
        if (!name) return std::unexpected(PyParseError::Python{std::move(name.error())});
        // The key is converted first, so a bad key is reported before its entry's shape; a
        // non-dict entry is reported without its name.
        if (!PyDict_Check(entry))
            return std::unexpected(PyParseError::WrongType{"n/a", type_check_detail(entry, "dict")});
        if (auto ok = read_entry(entry, *name, out); !ok)
            return std::unexpected(PyParseError::expr_err(*name, std::move(ok.error())));
    }
    return out;
}

std::expected<TimeTable, PyTimeTableError> create_timetable(const arrow::RecordBatch& batch,
                                                           PyObject* expressions) {
    auto events = Events::create(batch);
    MIRVON_TRY(events);
    auto exprs = read_expressions(expressions);
    MIRVON_TRY(exprs);
    // The immediately invoked lambda keeps the lock released only around create; the lock is taken
    // back before tt is checked.
    auto tt = [&] {
        // Only the batch's buffers are read here.
        WithoutInterpreter unlocked;
        return TimeTable::create(*events, std::move(*exprs));
    }();
    MIRVON_TRY(tt);
    return std::move(*tt);
}

std::expected<TimeTable, PyTimeTableError> create_contract_timetable(const arrow::RecordBatch& batch,
                                                                    PyObject* expressions) {
    auto tt = create_timetable(batch, expressions);
    // A creation failure is returned as it is, before any quantity check.
    if (!tt) return tt;
    // Quantities are checked over every event, from 0 to num_events.
    MIRVON_TRY(tt->check_quantities(0, tt->num_events()));
    return tt;
}

}  // namespace mirvon::py
