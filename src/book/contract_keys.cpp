/*
 * Builds book-wide dictionaries once, then numbers each contract's rows against them. create maps
 * every track and unit key to a text number, so keys with equal texts share one number. It also
 * precomputes each unit text's unit and the track text equal to it. number walks a row range and
 * numbers tracks by first appearance before units, so a unit named like one of the contract's
 * tracks becomes a reference to that track. Scratch slots carry a contract tag, so they never need
 * clearing between contracts.
 */
#include "book/contract_keys.hpp"

#include <string_view>
#include <unordered_map>

namespace mirvon {

namespace {

// Each key's text number, numbering texts by their first key; and the texts.
struct TextNumbers {
    // Text number of each dictionary key, in key order; NO_TEXT for a null text.
    std::vector<std::int32_t> of_key;
    DictionaryTexts texts;  // by text number, each text once
};

TextNumbers number_texts(const DictionaryTexts& dictionary) {
    TextNumbers out;
    out.of_key.reserve(dictionary.texts.size());
    for (const auto& text : dictionary.texts) {
        if (!text) {
            out.of_key.push_back(BookDictionaries::NO_TEXT);
            continue;
        }
        // emplace keeps a text's first number: texts A, B, A give of_key 0, 1, 0, and texts holds
        // A, B.
        auto [it, added] = out.texts.first.emplace(*text, out.texts.texts.size());
        if (added) out.texts.texts.push_back(*text);
        out.of_key.push_back(static_cast<std::int32_t>(it->second));
    }
    return out;
}

}  // namespace

std::expected<BookDictionaries, TimeTableError> BookDictionaries::create(const Events& events,
                                                                        const Expressions& expressions) {
    // In the order a timetable of the batch reads them, so that the same
    // dictionary fails first.
    auto unit_names = events.unit_names();
    MIRVON_TRY(unit_names);
    auto track_names = events.track_names();
    MIRVON_TRY(track_names);
    auto ops = events.ops_map();
    MIRVON_TRY(ops);

    BookDictionaries out;
    TextNumbers units = number_texts(*unit_names);
    TextNumbers tracks = number_texts(*track_names);
    out.unit_text_ = std::move(units.of_key);
    out.track_text_ = std::move(tracks.of_key);
    out.track_texts_ = tracks.texts.texts.size();
    out.unit_of_text_.reserve(units.texts.texts.size());
    out.track_of_unit_text_.reserve(units.texts.texts.size());
    for (const auto& text : units.texts.texts) {
        out.unit_of_text_.push_back(Unit::named(Unit::Kind::Asset, std::string(*text)));
        // Remembers the equal track text, if there is one, so number can later turn this unit into
        // a track reference.
        auto track = tracks.texts.first_position(*text);
        out.track_of_unit_text_.push_back(track ? static_cast<std::int32_t>(*track) : NO_TEXT);
    }
    expressions.mark_named_units(out.unit_of_text_, units.texts);
    out.ops_ = std::make_shared<const std::vector<Op>>(std::move(*ops));
    return out;
}

ContractNumbering::ContractNumbering(const BookDictionaries& dictionaries)
    : dictionaries_(dictionaries),
      tracks_{std::vector<std::int64_t>(dictionaries.track_texts()), std::vector<std::uint64_t>(dictionaries.track_texts())},
      units_{std::vector<std::int64_t>(dictionaries.unit_texts()), std::vector<std::uint64_t>(dictionaries.unit_texts())} {}

RowKeys ContractNumbering::number(const Events& events, std::int64_t first, std::int64_t last,
                                  std::optional<std::int64_t> priced_track) {
    // A fresh tag makes every slot left over from earlier contracts read as unset in find.
    const std::uint64_t c = ++contract_;
    const auto rows = static_cast<std::size_t>(last - first);
    RowKeys keys;
    keys.track.resize(rows, RowKeys::NO_KEY);
    keys.unit.resize(rows, RowKeys::NO_KEY);
    book_track_keys_.clear();

    std::int64_t next_track = 0;
    // Numbers tracks by first appearance; each new track records the book key that introduced it.
    auto track_number = [&](std::int64_t book_key) {
        const std::int32_t text = dictionaries_.track_text(book_key);
        if (text == BookDictionaries::NO_TEXT) return RowKeys::NO_KEY;
        std::int64_t n = tracks_.find(text, c);
        if (n == RowKeys::NO_KEY) {
            n = next_track++;
            tracks_.set(text, c, n);
            book_track_keys_.push_back(book_key);
        }
        return n;
    };
    // Numbered before any row so that the priced track gets 0; the returned number is not needed
    // here.
    if (priced_track) track_number(*priced_track);
    for (std::size_t i = 0; i < rows; ++i) {
        const std::int64_t row = first + static_cast<std::int64_t>(i);
        if (events.track.keys.is_valid(row)) keys.track[i] = track_number(events.track.keys.value(row));
    }
    // For example, priced track X and rows with tracks Y, X, Y give X=0 and Y=1, so keys.track is
    // 1, 0, 1 and num_tracks is 2.
    keys.num_tracks = static_cast<std::size_t>(next_track);

    // Units after tracks: a unit that names one of the contract's tracks refers to it.
    for (std::size_t i = 0; i < rows; ++i) {
        const std::int64_t row = first + static_cast<std::int64_t>(i);
        if (!events.unit.keys.is_valid(row)) continue;
        const std::int32_t text = dictionaries_.unit_text(events.unit.keys.value(row));
        if (text == BookDictionaries::NO_TEXT) continue;
        std::int64_t n = units_.find(text, c);
        if (n == RowKeys::NO_KEY) {
            // The next unit number is the count of distinct units found so far.
            n = static_cast<std::int64_t>(keys.units.size());
            units_.set(text, c, n);
            Unit unit = dictionaries_.unit_of_text(text);
            // Only asset units can become track references, and only to tracks already numbered in
            // this contract.
            if (unit.kind == Unit::Kind::Asset) {
                const std::int32_t track_text = dictionaries_.track_of_unit_text(text);
                if (track_text != BookDictionaries::NO_TEXT)
                    if (const std::int64_t t = tracks_.find(track_text, c); t != RowKeys::NO_KEY)
                        unit = Unit::of_track(static_cast<std::uint64_t>(t));
            }
            keys.units.push_back(std::move(unit));
        }
        keys.unit[i] = n;
    }
    return keys;
}

}  // namespace mirvon
