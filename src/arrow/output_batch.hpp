// Builds a record batch of typed columns (uint64, int64, float64, utf8, each
// nullable or not) as C data interface structures that release their memory
// themselves.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "arrow/c_abi.hpp"

namespace mirvon::arrow {

struct ExportedBatch {
    ArrowSchema schema;
    ArrowArray array;
};

// Texts as Arrow lays them out: row i is chars[offsets[i], offsets[i + 1]).
struct Utf8Values {
    std::vector<std::int32_t> offsets{0};
    std::string chars;
};

struct OutputColumn {
    std::string name;
    std::variant<std::vector<std::uint64_t>, std::vector<std::int64_t>, std::vector<double>, Utf8Values> values;
    // Empty when every row has a value; else one byte per row, 0 for a null.
    std::vector<std::uint8_t> valid = {};
    // The field's nullable flag, which a column without nulls may carry too.
    bool nullable = false;
};

// Texts with nulls: the values and the validity bytes of a utf8 column.
// Throws std::length_error when the texts outgrow 32-bit offsets.
OutputColumn utf8_column(std::string name, const std::vector<std::optional<std::string>>& texts);

// The columns must have equal lengths; their storage is taken over.
ExportedBatch export_batch(std::vector<OutputColumn> columns);

// Two non-nullable columns, a UInt64 and a Float64 one.
ExportedBatch export_u64_f64_batch(const std::string& u64_name, std::vector<std::uint64_t> u64_values,
                                   const std::string& f64_name, std::vector<double> f64_values);

}  // namespace mirvon::arrow
