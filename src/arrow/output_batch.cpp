/*
 * Builds a struct-typed batch as C data interface structures from OutputColumn values.
 * export_batch checks that the columns have equal lengths, creates a "+s" parent schema and array,
 * and for each column adds a child schema with its format, name and flags and a child array from
 * column_array, which moves the column's storage into the node. Each node's private_data owns its
 * texts, buffers and child nodes; its release callback releases children not yet released, frees
 * the data and marks the node released.
 */
#include "arrow/output_batch.hpp"

#include <array>
#include <limits>
#include <memory>
#include <stdexcept>

#include "core/errors.hpp"
#include "core/overload.hpp"

namespace mirvon::arrow {

namespace {

// Schema nodes own their texts and their children.
struct SchemaData {
    std::string format;
    std::string name;
    // The C struct needs a contiguous array of raw child pointers, kept beside the owning
    // children.
    std::vector<ArrowSchema*> child_ptrs;
    std::vector<std::unique_ptr<ArrowSchema>> children;
};

void release_schema(ArrowSchema* s) {
    auto* data = static_cast<SchemaData*>(s->private_data);
    // A child whose release is already null was moved out by a consumer and is skipped.
    for (auto& child : data->children)
        if (child->release != nullptr) child->release(child.get());
    delete data;
    // A null release is what marks the structure as released.
    s->release = nullptr;
}

void init_schema(ArrowSchema* s, std::string format, std::string name, std::int64_t flags) {
    // The schema points into these strings through c_str(), so they must stay inside data unmoved.
    auto* data = new SchemaData{std::move(format), std::move(name), {}, {}};
    *s = ArrowSchema{data->format.c_str(), data->name.c_str(), nullptr, flags, 0, nullptr,
                     nullptr, &release_schema, data};
}

// Array nodes own their buffers and their children.
struct ArrayData {
    std::vector<std::uint8_t> validity_bits;
    std::variant<std::monostate, std::vector<std::uint64_t>, std::vector<std::int64_t>, std::vector<double>,
                 Utf8Values>
        values;
    // Three slots: validity, values and, for utf8, character data; the array's buffers pointer
    // points here.
    std::array<const void*, 3> buffers{};
    std::vector<ArrowArray*> child_ptrs;
    std::vector<std::unique_ptr<ArrowArray>> children;
};

void release_array(ArrowArray* a) {
    auto* data = static_cast<ArrayData*>(a->private_data);
    for (auto& child : data->children)
        if (child->release != nullptr) child->release(child.get());
    delete data;
    a->release = nullptr;
}

std::size_t column_length(const OutputColumn& c) {
    // A utf8 column has one more offset than rows; offsets start as {0}, so an empty column has
    // length 0.
    return std::visit(Overload{[](const Utf8Values& v) { return v.offsets.size() - 1; },
                               [](const auto& v) { return v.size(); }},
                      c.values);
}

// C data interface format strings: L uint64, l int64, g float64, u utf8.
const char* format_of(const OutputColumn& c) {
    return std::visit(Overload{[](const std::vector<std::uint64_t>&) { return "L"; },
                               [](const std::vector<std::int64_t>&) { return "l"; },
                               [](const std::vector<double>&) { return "g"; },
                               [](const Utf8Values&) { return "u"; }},
                      c.values);
}

// One column's array node; takes the column's storage over.
std::unique_ptr<ArrowArray> column_array(OutputColumn& c, std::int64_t rows) {
    auto* data = new ArrayData{};
    auto array = std::make_unique<ArrowArray>();
    *array = ArrowArray{rows, 0, 0, 2, 0, data->buffers.data(), nullptr, nullptr, &release_array, data};
    // Without valid bytes buffers[0] stays null and the array has no nulls.
    if (!c.valid.empty()) {
        // Example: 10 rows need 2 bytes, and row 9 is bit 1 of byte 1.
        data->validity_bits.assign((c.valid.size() + 7) / 8, 0);
        std::int64_t nulls = 0;
        for (std::size_t i = 0; i < c.valid.size(); ++i) {
            if (c.valid[i]) data->validity_bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
            else ++nulls;
        }
        array->null_count = nulls;
        data->buffers[0] = data->validity_bits.data();
    }
    std::visit(Overload{[&](Utf8Values& v) {
                            // Pointers are taken from the storage now held by data, so they stay
                            // valid until release.
                            auto& held = data->values.emplace<Utf8Values>(std::move(v));
                            data->buffers[1] = held.offsets.data();
                            data->buffers[2] = held.chars.data();
                            array->n_buffers = 3;
                        },
                        [&](auto& v) {
                            using V = std::decay_t<decltype(v)>;
                            auto& held = data->values.emplace<V>(std::move(v));
                            data->buffers[1] = held.data();
                        }},
               c.values);
    return array;
}

}  // namespace

// A null text adds no characters and repeats the previous offset: {"ab", null, "c"} gives chars
// "abc", offsets 0, 2, 2, 3 and valid 1, 0, 1.
OutputColumn utf8_column(std::string name, const std::vector<std::optional<std::string>>& texts) {
    Utf8Values values;
    std::vector<std::uint8_t> valid(texts.size(), 1);
    values.offsets.reserve(texts.size() + 1);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i]) values.chars += *texts[i];
        else valid[i] = 0;
        // Checked after each append and before the cast to 32 bits.
        if (values.chars.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            throw std::length_error("texts beyond the offsets of a utf8 column");
        values.offsets.push_back(static_cast<std::int32_t>(values.chars.size()));
    }
    return OutputColumn{std::move(name), std::move(values), std::move(valid), true};
}

ExportedBatch export_batch(std::vector<OutputColumn> columns) {
    // The first column sets the length; no columns give zero rows.
    const std::size_t length = columns.empty() ? 0 : column_length(columns[0]);
    for (const auto& c : columns)
        if (column_length(c) != length || (!c.valid.empty() && c.valid.size() != length))
            throw EngineAbort("output columns of different lengths");
    const auto rows = static_cast<std::int64_t>(length);
    ExportedBatch out{};

    init_schema(&out.schema, "+s", "", 0);
    auto* sdata = static_cast<SchemaData*>(out.schema.private_data);
    auto* adata = new ArrayData{};
    // The parent array has one buffer, a null validity bitmap, and no nulls.
    out.array = ArrowArray{rows, 0, 0, 1, 0, adata->buffers.data(), nullptr, nullptr, &release_array, adata};
    for (auto& c : columns) {
        auto child = std::make_unique<ArrowSchema>();
        init_schema(child.get(), format_of(c), c.name, c.nullable ? ARROW_FLAG_NULLABLE : 0);
        sdata->child_ptrs.push_back(child.get());
        sdata->children.push_back(std::move(child));
        // column_array moves the values out of c; its name was already copied into the child
        // schema.
        auto array = column_array(c, rows);
        adata->child_ptrs.push_back(array.get());
        adata->children.push_back(std::move(array));
    }
    // Set after the loop, because push_back may have moved child_ptrs' storage.
    out.schema.n_children = static_cast<std::int64_t>(columns.size());
    out.schema.children = sdata->child_ptrs.data();
    out.array.n_children = static_cast<std::int64_t>(columns.size());
    out.array.children = adata->child_ptrs.data();
    return out;
}

// Neither column gets valid bytes or the nullable flag.
ExportedBatch export_u64_f64_batch(const std::string& u64_name, std::vector<std::uint64_t> u64_values,
                                   const std::string& f64_name, std::vector<double> f64_values) {
    std::vector<OutputColumn> columns;
    columns.push_back(OutputColumn{u64_name, std::move(u64_values)});
    columns.push_back(OutputColumn{f64_name, std::move(f64_values)});
    return export_batch(std::move(columns));
}

}  // namespace mirvon::arrow
