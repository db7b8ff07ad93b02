#include "core/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace mirvon {

std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // The widest fixed text of a double is about 330 digits.
    char buf[400];
    // With chars_format::fixed and no precision, to_chars gives the shortest digits that read back
    // to the same value without an exponent, e.g. 0.1 gives '0.1' and 1e20 gives
    // '100000000000000000000'.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

namespace {
constexpr std::int64_t MIN_YEAR = -262143;
constexpr std::int64_t MAX_YEAR = 262142;
constexpr std::int64_t MS_PER_DAY = 86'400'000;

// C++ division truncates toward zero, while this rounds toward negative infinity, e.g.
// floor_div(-1, 146097) is -1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
}  // namespace

std::optional<CivilDateTime> civil_from_ms(std::int64_t ms) {
    // Split into days and the time of day without forming days * MS_PER_DAY,
    // which leaves the int64 range for times within a day of its minimum.
    std::int64_t days = ms / MS_PER_DAY;
    // For example, ms = -1 gives days 0 and rem -1, which is adjusted to days -1 and rem 86399999,
    // that is 23:59:59.999 on 1969-12-31.
    std::int64_t rem = ms % MS_PER_DAY;
    if (rem < 0) {
        rem += MS_PER_DAY;
        --days;
    }
    // Days since 1970-01-01 to a proleptic Gregorian date.
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // doe is the day within the era, from 0 to 146096; the leap corrections for every 4, 100 and
    // 400 years give yoe, the year of the era, from 0 to 399.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March = 0, so mp values 10 and 11 are January and February of the next
    // civil year, hence the +1 to y below.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    if (y < MIN_YEAR || y > MAX_YEAR) return std::nullopt;
    CivilDateTime dt{};
    dt.year = y;
    dt.month = m;
    dt.day = d;
    dt.hour = static_cast<unsigned>(rem / 3'600'000);
    rem %= 3'600'000;
    dt.minute = static_cast<unsigned>(rem / 60'000);
    rem %= 60'000;
    dt.second = static_cast<unsigned>(rem / 1000);
    dt.millisecond = static_cast<unsigned>(rem % 1000);
    return dt;
}

std::string format_utc(const CivilDateTime& dt) {
    char buf[64];
    int n;
    // Years 0 to 9999 print as four digits; other years carry a sign and are padded to at least
    // five characters, e.g. 12345 prints '+12345' and -1 prints '-0001'.
    if (dt.year >= 0 && dt.year <= 9999)
        n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(dt.year));
    else
        n = std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(dt.year));
    std::string out(buf, static_cast<std::size_t>(n));
    n = std::snprintf(buf, sizeof buf, "-%02u-%02uT%02u:%02u:%02u", dt.month, dt.day, dt.hour,
                      dt.minute, dt.second);
    out.append(buf, static_cast<std::size_t>(n));
    // Milliseconds appear only when they are nonzero.
    if (dt.millisecond != 0) {
        n = std::snprintf(buf, sizeof buf, ".%03u", dt.millisecond);
        out.append(buf, static_cast<std::size_t>(n));
    }
    out += 'Z';
    return out;
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    auto escape = [&out](unsigned code) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", code);
        out += buf;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    escape(c);
                } else if (c == 0xc2 && i + 1 < text.size() &&
                           static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
                    // C1 control characters, U+0080 to U+009F, in UTF-8.
                    escape(static_cast<unsigned char>(text[++i]));
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s`, 0 if none.
std::size_t utf8_sequence_length(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return 1;
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    // Lead bytes 0x80 to 0xC1 and 0xF5 and above return 0; the narrowed second-byte ranges for E0
    // and F0 reject overlong forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) n = 2;
    else if (b0 == 0xE0) n = 3, lo = 0xA0;
    else if (b0 == 0xED) n = 3, hi = 0x9F;  // no surrogates
    else if (b0 >= 0xE1 && b0 <= 0xEF) n = 3;
    else if (b0 == 0xF0) n = 4, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3) n = 4;
    else if (b0 == 0xF4) n = 4, hi = 0x8F;  // nothing beyond U+10FFFF
    else return 0;
    // A sequence cut short by the end of the text also counts as malformed.
    if (s.size() < n || byte(1) < lo || byte(1) > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return n;
}

}  // namespace

std::string backslash_replaced_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    static constexpr char HEX[] = "0123456789abcdef";
    while (!text.empty()) {
        // A bad lead byte is escaped on its own and scanning resumes at the next byte, e.g. bytes
        // E2 28 give '\xe2('.
        if (const std::size_t n = utf8_sequence_length(text)) {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
            continue;
        }
        const auto b = static_cast<unsigned char>(text[0]);
        out += "\\x";
        out += HEX[b >> 4];
        out += HEX[b & 15];
        text.remove_prefix(1);
    }
    return out;
}

}  // namespace mirvon
