// Number and date texts used in messages and event descriptions.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirvon {

// Shortest text that reads back to the same double, never in exponent form;
// whole values have no fractional part; NaN, inf and -inf are spelled out.
std::string format_float(double value);

struct CivilDateTime {
    std::int64_t year;
    unsigned month, day, hour, minute, second, millisecond;
};

// Calendar date-time in UTC of a millisecond timestamp, or nothing when the
// year lies outside the range that calendar libraries commonly represent.
std::optional<CivilDateTime> civil_from_ms(std::int64_t ms);

// YYYY-MM-DDTHH:MM:SS[.mmm]Z
std::string format_utc(const CivilDateTime& dt);

// Text between double quotes with backslash escapes for quotes, backslashes
// and control characters.
std::string quoted(const std::string& text);

// The text with every byte that is not part of a well-formed UTF-8 sequence
// written as a \xNN escape: what Python's "backslashreplace" decoding makes
// of it, so that a message reads the same as a str and as an Arrow string.
std::string backslash_replaced_utf8(std::string_view text);

}  // namespace mirvon
