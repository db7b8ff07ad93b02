// The contract as every engine sees it: events by row index with their parsed
// ops, resolved units and named expressions. Borrows the batch's columns.
//
// A timetable is either a whole batch, its tracks and units numbered by the
// batch's dictionary keys, or one contract of a book: a range of the book's
// rows whose tracks and units are numbered by first appearance in that range
// alone (see book/contract_keys.hpp). Ops and expressions are shared by every
// contract of a book.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "timetable/events.hpp"

namespace mirvon {

// Each row's track and unit number, NO_KEY where it has none, and the units
// by number. A whole batch keeps its own keys: then `track` and `unit` are
// empty and the batch's key columns are read instead.
struct RowKeys {
    static constexpr std::int64_t NO_KEY = -1;
    std::vector<std::int64_t> track;
    std::vector<std::int64_t> unit;
    std::vector<Unit> units;
    std::size_t num_tracks = 0;
};

class TimeTable {
public:
    static std::expected<TimeTable, TimeTableError> create(Events events, Expressions expressions);
    // Rows [first_row, first_row + rows) of the batch, numbered by `keys`;
    // `ops` by the batch's op keys.
    TimeTable(const Events& events, std::int64_t first_row, std::size_t rows, RowKeys keys,
              std::shared_ptr<const std::vector<Op>> ops, std::shared_ptr<const Expressions> expressions)
        : events_(events), first_row_(first_row), rows_(rows), keys_(std::move(keys)), ops_(std::move(ops)),
          expressions_(std::move(expressions)) {}

    std::size_t num_events() const { return rows_; }

    std::int64_t ts_at(std::size_t i) const { return events_.time.value(row(i)); }
    std::optional<std::int64_t> time_at(std::size_t i) const {
        if (!events_.time.is_valid(row(i))) return std::nullopt;
        return ts_at(i);
    }
    const Op& op_at(std::size_t i) const {
        if (!events_.op.keys.is_valid(row(i))) return no_op_;
        return (*ops_)[static_cast<std::size_t>(events_.op.keys.value(row(i)))];
    }
    // At least as many as the tracks booked on.
    std::size_t num_tracks() const { return keys_.num_tracks; }
    double quantity_at(std::size_t i) const { return events_.quantity.value(row(i)); }
    std::optional<std::int64_t> unit_key_at(std::size_t i) const {
        const std::int64_t key = key_at(keys_.unit, events_.unit, i);
        if (key == RowKeys::NO_KEY) return std::nullopt;
        return key;
    }
    // Unit keys were checked against the dictionary when the columns were viewed.
    const Unit& unit_by_key(std::int64_t key) const { return keys_.units[static_cast<std::size_t>(key)]; }
    std::string unit_desc_at(std::size_t i) const;
    std::expected<std::int64_t, TimeTableError> track_key_at(std::size_t i) const {
        const std::int64_t key = key_at(keys_.track, events_.track, i);
        if (key == RowKeys::NO_KEY) return std::unexpected(no_track_error(i));
        return key;
    }
    std::string event_desc(std::size_t i) const;

    const Snapper* snapper_by_name(const std::string& name) const {
        return expressions_->snapper_by_name(name);
    }
    const EvalPhrase* get_phrase(const std::string& name) const {
        return expressions_->get_phrase(name);
    }

private:
    std::int64_t row(std::size_t i) const { return first_row_ + static_cast<std::int64_t>(i); }
    std::int64_t key_at(const std::vector<std::int64_t>& numbered, const arrow::DictionaryView& column,
                        std::size_t i) const {
        if (!numbered.empty()) return numbered[i];
        return column.keys.is_valid(row(i)) ? column.keys.value(row(i)) : RowKeys::NO_KEY;
    }
    static TimeTableError no_track_error(std::size_t i);

    Events events_;
    std::int64_t first_row_;
    std::size_t rows_;
    RowKeys keys_;
    std::shared_ptr<const std::vector<Op>> ops_;
    std::shared_ptr<const Expressions> expressions_;
    Op no_op_;
};

}  // namespace mirvon
