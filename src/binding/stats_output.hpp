// Statistics and backtest cashflows handed to the caller's `set_stat`.
#pragma once
#include <cstdint>
#include <expected>

#include "arrow/output_batch.hpp"
#include "ledger/ledger.hpp"
#include "binding/py_ref.hpp"

namespace mirvon::py {

// Each statistic by its name and its bit of "FLAGS".
struct StatisticFlag {
    const char* name;
    std::uint32_t bit;
};
inline constexpr StatisticFlag STATISTIC_FLAGS[] = {
    {"PV_VEC", FLAG_PV_VEC}, {"CHOICES", FLAG_CHOICES}, {"CASHFLOW", FLAG_CASHFLOW}};

// "PV_VEC", "CHOICES" and "CASHFLOW" as the flags select. Exceptions raised
// by set_stat are ignored, except those that must reach the caller (Ctrl-C),
// which stop the sending; the only other failure is a missing track 0.
std::expected<void, ModelError> py_save_stats(std::uint32_t flags, Ledger& ledger, PyObject* py_state);

// "CASHFLOW" as a dict of pyarrow record batches by track. False, with the
// Python exception set or waiting, when a batch cannot be built or converted
// or set_stat was interrupted.
bool save_backtest_cashflow(Ledger& ledger, PyObject* py_state);

// Hands a batch to pyarrow (the module, imported by the caller) through the
// PyCapsule protocol: the capsules release the structures unless pyarrow
// has moved them out. Null with an exception set on failure.
PyRef to_pyarrow(arrow::ExportedBatch batch, PyObject* pyarrow);

}  // namespace mirvon::py
