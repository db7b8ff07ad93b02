/*
 * Builds an in-memory Arrow C data interface record batch of events from test rows, and a
 * timetable over it. All buffers live in one heap Owner that the top-level schema and array share.
 * Each top-level release drops one hold and the second frees the storage, while child structures
 * release as no-ops. Contract keeps the batch and its timetable together, since the timetable
 * borrows the batch's columns.
 */
#include "events_fixture.hpp"

#include <array>
#include <memory>
#include <stdexcept>
#include <unordered_map>

namespace mirvon::testing {

namespace {

// A string dictionary column: each row's key, and the texts by key.
struct Dictionary {
    std::vector<std::int64_t> keys;
    // Arrow string offsets hold one more entry than there are texts, so the list starts at 0 and
    // each new text appends its end.
    std::vector<std::int32_t> offsets{0};
    std::string chars;
    std::unordered_map<std::string, std::int64_t> known;

    void add_text(const std::string& text) {
        // A new text's key is the count of texts before it. Adding a, b, a gives keys 0, 1, 0,
        // chars ab and offsets 0, 1, 2; a repeat adds nothing.
        if (known.emplace(text, static_cast<std::int64_t>(known.size())).second) {
            chars += text;
            offsets.push_back(static_cast<std::int32_t>(chars.size()));
        }
    }
    void add_row(const std::string& text) {
        add_text(text);
        keys.push_back(known.at(text));
    }
    std::int64_t size() const { return static_cast<std::int64_t>(known.size()); }
};

// One column's structures, pointing into the storage of the batch's owner.
struct Column {
    ArrowSchema schema{};
    ArrowArray array{};
    std::array<const void*, 3> buffers{};
    ArrowSchema value_schema{};
    ArrowArray value_array{};
    std::array<const void*, 3> value_buffers{};
};

// Everything the batch points at. The schema and the array are released
// apart from each other; the last release frees the lot.
struct Owner {
    std::vector<std::int64_t> times;
    std::vector<double> quantities;
    Dictionary track, op, unit;
    std::array<Column, 5> columns;
    std::array<ArrowSchema*, 5> schema_children{};
    std::array<ArrowArray*, 5> array_children{};
    std::array<const void*, 1> struct_buffers{nullptr};
    // One hold for the schema and one for the array, which the consumer releases independently.
    int holders = 2;
};

// Children belong to their parent, whose release frees them.
void release_child_schema(ArrowSchema* s) { s->release = nullptr; }
void release_child_array(ArrowArray* a) { a->release = nullptr; }

void drop(Owner* owner) {
    if (--owner->holders == 0) delete owner;
}
void release_schema(ArrowSchema* s) {
    drop(static_cast<Owner*>(s->private_data));
    s->release = nullptr;
}
void release_array(ArrowArray* a) {
    drop(static_cast<Owner*>(a->private_data));
    a->release = nullptr;
}

ArrowSchema schema(const char* format, const char* name) {
    return ArrowSchema{format, name, nullptr, 0, 0, nullptr, nullptr, &release_child_schema, nullptr};
}

ArrowArray array(std::int64_t length, std::int64_t n_buffers, const void** buffers) {
    return ArrowArray{length, 0, 0, n_buffers, 0, buffers, nullptr, nullptr, &release_child_array, nullptr};
}

void primitive(Column& c, const char* format, const char* name, const void* values, std::int64_t rows) {
    c.schema = schema(format, name);
    // There is no validity buffer, so every value counts as present and null_count stays 0.
    c.buffers = {nullptr, values, nullptr};
    c.array = array(rows, 2, c.buffers.data());
}

void dictionary(Column& c, const char* name, const Dictionary& d) {
    // Keys are int64 (format l) and the values utf8 (format u), with three buffers: validity,
    // offsets and chars.
    primitive(c, "l", name, d.keys.data(), static_cast<std::int64_t>(d.keys.size()));
    c.value_schema = schema("u", "");
    c.value_buffers = {nullptr, d.offsets.data(), d.chars.data()};
    c.value_array = array(d.size(), 3, c.value_buffers.data());
    c.schema.dictionary = &c.value_schema;
    c.array.dictionary = &c.value_array;
}

}  // namespace

arrow::RecordBatch events_batch(const std::vector<Row>& rows, const std::vector<std::string>& tracks) {
    auto owner = std::make_unique<Owner>();
    // Listed tracks get keys first and in order, so they are numbered even when no row books on
    // them.
    for (const std::string& name : tracks) owner->track.add_text(name);
    for (const Row& row : rows) {
        owner->times.push_back(row.time);
        owner->quantities.push_back(row.quantity);
        owner->track.add_row(row.track);
        owner->op.add_row(row.op);
        owner->unit.add_row(row.unit);
    }
    // Every row is added before any pointer is taken, because growing the vectors would move the
    // data the columns point at.
    const auto n = static_cast<std::int64_t>(rows.size());
    auto& c = owner->columns;
    // tsm: is a millisecond timestamp without a time zone and g is a float64, matching the views
    // Events::create asks for.
    primitive(c[0], "tsm:", "time", owner->times.data(), n);
    dictionary(c[1], "track", owner->track);
    dictionary(c[2], "op", owner->op);
    primitive(c[3], "g", "quantity", owner->quantities.data(), n);
    dictionary(c[4], "unit", owner->unit);
    // Children point into owner->columns, whose addresses stay fixed because Owner lives on the
    // heap.
    for (std::size_t i = 0; i < c.size(); ++i) {
        owner->schema_children[i] = &c[i].schema;
        owner->array_children[i] = &c[i].array;
    }
    ArrowSchema top = schema("+s", "");
    top.n_children = 5;
    top.children = owner->schema_children.data();
    top.release = &release_schema;
    top.private_data = owner.get();
    ArrowArray rows_array = array(n, 1, owner->struct_buffers.data());
    rows_array.n_children = 5;
    rows_array.children = owner->array_children.data();
    rows_array.release = &release_array;
    // The unique_ptr gives up ownership only here, after the schema took the same pointer. From
    // now on the two release callbacks free it.
    rows_array.private_data = owner.release();
    auto batch = arrow::RecordBatch::adopt(&top, &rows_array);
    if (!batch) throw std::runtime_error("the fixture built a bad batch: " + batch.error());
    return std::move(*batch);
}

namespace {

TimeTable timetable_of(const arrow::RecordBatch& batch) {
    auto events = Events::create(batch);
    if (!events) throw std::runtime_error(events.error().text());
    // With empty expressions, each unit is an asset, a track reference or Null.
    auto tt = TimeTable::create(*events, Expressions{});
    if (!tt) throw std::runtime_error(tt.error().text());
    return std::move(*tt);
}

}  // namespace

Contract::Contract(const std::vector<Row>& rows, const std::vector<std::string>& tracks)
    : batch(events_batch(rows, tracks)), timetable(timetable_of(batch)) {}

}  // namespace mirvon::testing
