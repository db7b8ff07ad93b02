// Builds the timetable from the imported batch and the expressions dictionary.
#pragma once
#include <expected>

#include "binding/py_errors.hpp"
#include "timetable/timetable.hpp"

namespace mirvon::py {

// The expressions dictionary's phrases and snappers.
std::expected<Expressions, PyParseError> read_expressions(PyObject* expressions);

std::expected<TimeTable, PyTimeTableError> create_timetable(const arrow::RecordBatch& batch,
                                                           PyObject* expressions);

// The timetable of a batch that is one contract, as the entry functions take
// it: besides what create_timetable checks, every event must have a quantity.
std::expected<TimeTable, PyTimeTableError> create_contract_timetable(const arrow::RecordBatch& batch,
                                                                    PyObject* expressions);

}  // namespace mirvon::py
