/*
 * Builds a whole-batch timetable and describes its events in text for messages.
 */
#include "timetable/timetable.hpp"

#include "core/format.hpp"

namespace mirvon {

std::expected<TimeTable, TimeTableError> TimeTable::create(Events events, Expressions expressions) {
    auto units = expressions.create_units_map(events);
    MIRVON_TRY(units);
    auto ops = events.ops_map();
    MIRVON_TRY(ops);
    // Empty row-key vectors make key_at read the batch's own key columns. num_tracks is the size
    // of the track dictionary, so it counts track values that no row uses.
    RowKeys keys{{}, {}, std::move(*units), static_cast<std::size_t>(events.track.num_values())};
    return TimeTable(events, 0, static_cast<std::size_t>(events.num_rows()), std::move(keys),
                     std::make_shared<const std::vector<Op>>(std::move(*ops)),
                     std::make_shared<const Expressions>(std::move(expressions)));
}

std::string TimeTable::unit_desc_at(std::size_t i) const {
    auto key = unit_key_at(i);
    if (!key) return "<none>";
    return unit_by_key(*key).describe();
}

TimeTableError TimeTable::no_track_error(std::size_t i) {
    return TimeTableError::message("No track specified at event#" + std::to_string(i));
}

std::string TimeTable::event_desc(std::size_t i) const {
    std::string track = "<none>";
    if (auto key = track_key_at(i)) track = "Track(" + std::to_string(*key) + ")";
    std::string time = "None";
    // The time is taken from ts_at, and None appears only when civil_from_ms gives no date.
    if (auto dt = civil_from_ms(ts_at(i))) time = "Single(" + format_utc(*dt) + ")";
    return "#" + std::to_string(i) + ": track: " + quoted(track) + ", time: " + time +
           ", op: " + op_at(i).display() + ", qty: " + format_float(quantity_at(i)) +
           ", unit: " + quoted(unit_desc_at(i));
}

}  // namespace mirvon
