// Contracts for the core's tests: an events record batch built in memory, as
// a caller's table arrives through the C data interface, and the timetable
// every engine reads from it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "arrow/record_batch.hpp"
#include "timetable/timetable.hpp"

namespace mirvon::testing {

struct Row {
    std::string track;
    std::int64_t time;  // ms since the epoch
    std::string op;
    double quantity;
    std::string unit;
};

// The batch of these rows: track, op and unit as dictionaries of their texts
// in order of first appearance, `tracks` first (so that track 0 is the
// priced one whether or not a row books into it).
arrow::RecordBatch events_batch(const std::vector<Row>& rows, const std::vector<std::string>& tracks = {});

// A contract and the batch its timetable borrows from.
struct Contract {
    explicit Contract(const std::vector<Row>& rows, const std::vector<std::string>& tracks = {});
    arrow::RecordBatch batch;
    TimeTable timetable;
};

}  // namespace mirvon::testing
