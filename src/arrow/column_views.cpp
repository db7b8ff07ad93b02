/*
 * Turns the columns of an imported record batch into typed views after checking their C data
 * interface structures. Each view_* function first matches the schema's format and reports a
 * mismatch as a wrong-type problem; primitive and check_layout then check lengths, buffer count
 * and the validity buffer, and build a view whose offset adds the array's own offset to the
 * batch's row offset. Dictionary views also check every non-null key against the dictionary's
 * length, and values_utf8 checks the string offsets before handing out a Utf8View.
 */
#include "arrow/column_views.hpp"

#include <cstring>

#include "core/try.hpp"

namespace mirvon::arrow {

namespace {

// A wrong type carries no detail; the flag alone tells the caller the column has another type.
std::unexpected<ColumnProblem> wrong_type() { return std::unexpected(ColumnProblem{true, {}}); }
std::unexpected<ColumnProblem> malformed(std::string detail) {
    return std::unexpected(ColumnProblem{false, std::move(detail)});
}

// Checks shared by every array we read: sane lengths and the buffer count.
std::expected<void, ColumnProblem> check_layout(const ArrowArray& a, std::int64_t n_buffers,
                                                std::int64_t needed_length) {
    // Rejecting negatives here keeps every later sum of an offset and a row index non-negative.
    if (a.length < 0 || a.offset < 0) return malformed("negative length or offset");
    // needed_length is the batch's row offset plus its rows, so a batch starting at row 10 with 5
    // rows needs an array of length at least 15.
    if (a.length < needed_length)
        return malformed("length " + std::to_string(a.length) + " is shorter than the " +
                         std::to_string(needed_length) + " rows of the batch");
    if (a.n_buffers != n_buffers || a.buffers == nullptr)
        return malformed("expected " + std::to_string(n_buffers) + " buffers, got " +
                         std::to_string(a.n_buffers));
    // A null_count of -1 means unknown; a zero or unknown count without a validity buffer is
    // accepted, and every slot then reads as valid.
    if (a.null_count != 0 && a.null_count != -1 && a.buffers[0] == nullptr)
        return malformed("nulls are counted but there is no validity buffer");
    return {};
}

template <class T>
std::expected<PrimitiveView<T>, ColumnProblem> primitive(const ArrowArray& a, std::int64_t row_offset,
                                                         std::int64_t rows) {
    // Two buffers, validity and values, and enough length to cover the batch's rows.
    MIRVON_TRY(check_layout(a, 2, row_offset + rows));
    PrimitiveView<T> v;
    // Example: array offset 3 and batch row offset 10 give view offset 13, so row 0 of the view
    // reads data[13].
    v.offset = a.offset + row_offset;
    v.length = rows;
    v.data = static_cast<const T*>(a.buffers[1]);
    // With zero rows the values buffer is never read, so it may be null.
    if (v.data == nullptr && rows > 0) return malformed("the values buffer is missing");
    // The validity bitmap shares the view offset, so row i is bit offset + i.
    v.validity = Validity{static_cast<const std::uint8_t*>(a.buffers[0]), v.offset};
    return v;
}

// A null string never matches; only the prefix's length is compared, so "tsm:UTC" matches "tsm:".
bool has_prefix(const char* s, const char* prefix) {
    return s != nullptr && std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

std::optional<std::int64_t> Validity::first_null(std::int64_t begin, std::int64_t end) const {
    if (bits == nullptr) return std::nullopt;
    // Bits are addressed as offset plus index; a found null is turned back into an index by
    // subtracting offset.
    std::int64_t k = offset + begin;
    const std::int64_t stop = offset + end;
    const auto valid = [&](std::int64_t bit) { return (bits[bit >> 3] >> (bit & 7)) & 1; };
    // Bit by bit until k is a multiple of 8, so the wider reads below start on a byte.
    for (; k < stop && (k & 7) != 0; ++k)
        if (!valid(k)) return k - offset;
    // Whole words and bytes of valid slots are all ones; the first that is
    // not holds the null, which the last loop finds.
    for (; k + 64 <= stop; k += 64) {
        std::uint64_t word;
        // memcpy allows an unaligned read; comparing against all ones makes the byte order of the
        // word irrelevant.
        std::memcpy(&word, bits + (k >> 3), sizeof word);
        // Breaking leaves k at the start of the word that holds the null; the byte loop and then
        // the bit loop narrow it down.
        if (word != ~std::uint64_t{0}) break;
    }
    while (k + 8 <= stop && bits[k >> 3] == 0xFF) k += 8;
    // Covers the trailing bits short of a byte, and the byte that holds the null.
    for (; k < stop; ++k)
        if (!valid(k)) return k - offset;
    return std::nullopt;
}

std::optional<std::string_view> Utf8View::value(std::int64_t i) const {
    if (!validity.is_valid(i)) return std::nullopt;
    // No bounds checks: i is relative to the view, and the offsets are those values_utf8 checked
    // to be non-decreasing.
    const std::int32_t begin = offsets[offset + i];
    const std::int32_t end = offsets[offset + i + 1];
    return std::string_view(chars + begin, static_cast<std::size_t>(end - begin));
}

std::expected<Utf8View, ColumnProblem> DictionaryView::values_utf8() const {
    if (value_schema->format == nullptr || std::strcmp(value_schema->format, "u") != 0)
        return wrong_type();
    const ArrowArray& a = *value_array;
    // Needed length 0, since a dictionary may have any length; three buffers are validity, offsets
    // and character data.
    MIRVON_TRY(check_layout(a, 3, 0));
    Utf8View v;
    v.offset = a.offset;
    v.length = a.length;
    v.offsets = static_cast<const std::int32_t*>(a.buffers[1]);
    v.chars = static_cast<const char*>(a.buffers[2]);
    v.validity = Validity{static_cast<const std::uint8_t*>(a.buffers[0]), a.offset};
    // An empty dictionary returns before the offsets buffer is read, so that buffer may be null.
    if (a.length == 0) return v;
    if (v.offsets == nullptr) return malformed("the string offsets buffer is missing");
    // Offsets must start at zero or above and never decrease; without a data
    // buffer every string must be empty.
    std::int32_t prev = v.offsets[v.offset];
    if (prev < 0) return malformed("negative string offset");
    // length + 1 offsets are read: three strings need offsets[offset] through offsets[offset + 3].
    for (std::int64_t i = 1; i <= a.length; ++i) {
        const std::int32_t cur = v.offsets[v.offset + i];
        if (cur < prev) return malformed("string offsets decrease");
        prev = cur;
    }
    // prev is now the last offset; if it equals the first, every string is empty, e.g. offsets 0,
    // 0, 0.
    if (v.chars == nullptr && prev != v.offsets[v.offset])
        return malformed("the string data buffer is missing");
    // A static byte gives empty strings a non-null data pointer.
    static const char empty = 0;
    if (v.chars == nullptr) v.chars = &empty;
    return v;
}

std::expected<PrimitiveView<std::int64_t>, ColumnProblem> view_timestamp_ms(const RecordBatch& batch,
                                                                            std::int64_t column) {
    const ArrowSchema& s = batch.column_schema(column);
    // Dictionary-encoded columns are rejected; any timezone text after "tsm:" is accepted.
    if (s.dictionary != nullptr || !has_prefix(s.format, "tsm:")) return wrong_type();
    return primitive<std::int64_t>(batch.column_array(column), batch.row_offset(), batch.num_rows());
}

std::expected<PrimitiveView<double>, ColumnProblem> view_float64(const RecordBatch& batch,
                                                                 std::int64_t column) {
    const ArrowSchema& s = batch.column_schema(column);
    if (s.dictionary != nullptr || std::strcmp(s.format, "g") != 0) return wrong_type();
    return primitive<double>(batch.column_array(column), batch.row_offset(), batch.num_rows());
}

std::expected<DictionaryView, ColumnProblem> view_dictionary_i64(const RecordBatch& batch,
                                                                 std::int64_t column) {
    const ArrowSchema& s = batch.column_schema(column);
    if (s.dictionary == nullptr || std::strcmp(s.format, "l") != 0) return wrong_type();
    const ArrowArray& a = batch.column_array(column);
    // The length check here is what lets num_values be used as the key bound below.
    if (a.dictionary == nullptr || a.dictionary->length < 0 || s.dictionary->format == nullptr)
        return malformed("the dictionary is missing");
    auto keys = primitive<std::int64_t>(a, batch.row_offset(), batch.num_rows());
    MIRVON_TRY(keys);
    DictionaryView v;
    v.keys = *keys;
    v.value_schema = s.dictionary;
    v.value_array = a.dictionary;
    // Keys index the parsed dictionary values, so each must lie inside it.
    const std::int64_t n = v.num_values();
    for (std::int64_t i = 0; i < v.keys.length; ++i) {
        // Keys of null slots are not read, so they may hold anything.
        if (!v.keys.is_valid(i)) continue;
        const std::int64_t k = v.keys.value(i);
        // Example: a dictionary of 4 values accepts keys 0 to 3; key 4 or -1 fails and names its
        // row.
        if (k < 0 || k >= n)
            return malformed("key " + std::to_string(k) + " at row " + std::to_string(i) +
                             " is outside the dictionary of " + std::to_string(n) + " values");
    }
    return v;
}

}  // namespace mirvon::arrow
