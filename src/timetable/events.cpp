/*
 * Builds the typed view of an events batch and reads its dictionaries. Each column is found by
 * name and viewed with its expected Arrow type, and the first failure becomes a TimeTableError.
 * TimeTable::create calls ops_map, and Expressions::create_units_map calls unit_names and
 * identify_tracks to resolve units. check_quantities reports nulls in a row range of the quantity
 * column.
 */
#include "timetable/events.hpp"

#include <string>

namespace mirvon {

namespace {

TimeTableError column_error(std::string_view name, const arrow::ColumnProblem& problem) {
    // A wrong type and a structurally bad column get different messages, and only the second
    // carries the view's detail.
    if (problem.wrong_type)
        return TimeTableError::message("Couldn't convert column '" + std::string(name) +
                                       "', likely incorrect type");
    return TimeTableError::message("Column '" + std::string(name) + "' is malformed: " +
                                   problem.detail);
}

template <class View, class F>
std::expected<View, TimeTableError> get_typed_column(const arrow::RecordBatch& batch,
                                                     std::string_view name, F view_fn) {
    // A missing column is reported before any typing is tried.
    auto index = batch.find_column(name);
    if (!index)
        return std::unexpected(TimeTableError::message("Column '" + std::string(name) + "' not found"));
    auto view = view_fn(batch, *index);
    if (!view) return std::unexpected(column_error(name, view.error()));
    return *view;
}

std::expected<arrow::DictionaryView, TimeTableError> get_column(const arrow::RecordBatch& batch,
                                                                std::string_view name) {
    return get_typed_column<arrow::DictionaryView>(batch, name, arrow::view_dictionary_i64);
}

// The dictionary values as texts; `what` names the column in the error.
std::expected<DictionaryTexts, TimeTableError> dictionary_texts(const arrow::DictionaryView& dict,
                                                                std::string_view what) {
    auto values = dict.values_utf8();
    if (!values) {
        if (values.error().wrong_type)
            return std::unexpected(TimeTableError::message("Error in " + std::string(what) +
                                                           " column, expected strings"));
        return std::unexpected(TimeTableError::message("Error in " + std::string(what) +
                                                       " column: " + values.error().detail));
    }
    DictionaryTexts out;
    out.texts.reserve(static_cast<std::size_t>(values->length));
    // Null values stay in texts so that positions still match dictionary keys, but only non-null
    // texts enter first. emplace never overwrites, so a repeated text keeps its first position:
    // values a, b, a give first = {a: 0, b: 1}.
    for (std::int64_t i = 0; i < values->length; ++i) {
        auto text = values->value(i);
        out.texts.push_back(text);
        if (text) out.first.emplace(*text, static_cast<std::size_t>(i));
    }
    return out;
}

}  // namespace

// Columns are viewed in the order time, track, op, quantity, unit, and the first failure is
// returned.
std::expected<Events, TimeTableError> Events::create(const arrow::RecordBatch& batch) {
    auto time = get_typed_column<arrow::PrimitiveView<std::int64_t>>(batch, "time",
                                                                      arrow::view_timestamp_ms);
    MIRVON_TRY(time);
    auto track = get_column(batch, "track");
    MIRVON_TRY(track);
    auto op = get_column(batch, "op");
    MIRVON_TRY(op);
    auto quantity =
        get_typed_column<arrow::PrimitiveView<double>>(batch, "quantity", arrow::view_float64);
    MIRVON_TRY(quantity);
    auto unit = get_column(batch, "unit");
    MIRVON_TRY(unit);
    return Events{*time, *track, *op, *quantity, *unit};
}

std::expected<DictionaryTexts, TimeTableError> Events::unit_names() const {
    return dictionary_texts(unit, "units");
}

std::expected<DictionaryTexts, TimeTableError> Events::track_names() const {
    return dictionary_texts(track, "tracks");
}

std::expected<void, TimeTableError> Events::identify_tracks(std::vector<Unit>& units,
                                                            const DictionaryTexts& unit_names) const {
    auto tracks = track_names();
    MIRVON_TRY(tracks);
    // The position i is the track's dictionary key, so a unit named like track value 2 becomes
    // Track(2). Any null track value fails, even one that no row uses.
    for (std::size_t i = 0; i < tracks->texts.size(); ++i) {
        const auto& name = tracks->texts[i];
        if (!name) return std::unexpected(TimeTableError::message("Missing Track Value"));
        // Only the first unit position of a name is marked, and units must be indexed like
        // unit_names.
        if (auto pos = unit_names.first_position(*name)) units[*pos] = Unit::of_track(i);
    }
    return {};
}

std::expected<std::vector<Op>, TimeTableError> Events::ops_map() const {
    auto texts = dictionary_texts(op, "ops");
    MIRVON_TRY(texts);
    std::vector<Op> ops;
    ops.reserve(texts->texts.size());
    // Indexed by op dictionary key: a null value maps to no_op, and any text other than +, > or <
    // becomes a condition.
    for (const auto& text : texts->texts) ops.push_back(text ? Op::parse(*text) : Op::no_op());
    return ops;
}

std::expected<void, TimeTableError> Events::check_quantities(std::int64_t first, std::int64_t stop) const {
    // The reported row counts from first: a null at row 13 of a range starting at 10 reads row 3.
    auto row = quantity.validity.first_null(first, stop);
    if (!row) return {};
    return std::unexpected(
        TimeTableError::message("Column 'quantity' is null at row " + std::to_string(*row - first)));
}

}  // namespace mirvon
