// The numbering of one contract of a book: its tracks and units numbered by
// first appearance in its own rows (the priced track first), exactly as the
// contract alone would number them with dictionaries of its own. Keys of the
// book's dictionaries that carry the same text are one name, and a null text
// is no name.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "timetable/timetable.hpp"

namespace mirvon {

// What the whole book shares: each dictionary key's text number, the units
// as far as they do not depend on the contract's tracks, and the ops.
class BookDictionaries {
public:
    static constexpr std::int32_t NO_TEXT = -1;
    // Fails as a timetable of the whole batch fails on dictionaries that are
    // not strings.
    static std::expected<BookDictionaries, TimeTableError> create(const Events& events,
                                                                  const Expressions& expressions);

    std::int32_t track_text(std::int64_t key) const { return track_text_[static_cast<std::size_t>(key)]; }
    std::int32_t unit_text(std::int64_t key) const { return unit_text_[static_cast<std::size_t>(key)]; }
    std::size_t track_texts() const { return track_texts_; }
    std::size_t unit_texts() const { return unit_of_text_.size(); }
    // The unit of a unit text, a track reference aside.
    const Unit& unit_of_text(std::int32_t text) const { return unit_of_text_[static_cast<std::size_t>(text)]; }
    // The track text equal to a unit text, NO_TEXT when there is none.
    std::int32_t track_of_unit_text(std::int32_t text) const {
        return track_of_unit_text_[static_cast<std::size_t>(text)];
    }
    const std::shared_ptr<const std::vector<Op>>& ops() const { return ops_; }

private:
    std::vector<std::int32_t> track_text_;
    std::vector<std::int32_t> unit_text_;
    std::size_t track_texts_ = 0;
    std::vector<Unit> unit_of_text_;
    std::vector<std::int32_t> track_of_unit_text_;
    std::shared_ptr<const std::vector<Op>> ops_;
};

// Numbers contracts one after the other; one per thread, as it keeps
// scratch space the size of the book's dictionaries.
class ContractNumbering {
public:
    explicit ContractNumbering(const BookDictionaries& dictionaries);

    // Rows [first, last) of the book. `priced_track`: a key of the book's
    // track dictionary whose name is track 0, or none for the first row's.
    RowKeys number(const Events& events, std::int64_t first, std::int64_t last,
                   std::optional<std::int64_t> priced_track);
    // The book's track key of each track of the contract numbered last.
    const std::vector<std::int64_t>& book_track_keys() const { return book_track_keys_; }

private:
    // A text's number in the current contract, NO_KEY while it has none.
    struct LocalNumbers {
        std::vector<std::int64_t> number;
        std::vector<std::uint64_t> contract;  // the contract the number belongs to
        std::int64_t find(std::int32_t text, std::uint64_t current) const {
            const auto t = static_cast<std::size_t>(text);
            return contract[t] == current ? number[t] : RowKeys::NO_KEY;
        }
        void set(std::int32_t text, std::uint64_t current, std::int64_t n) {
            const auto t = static_cast<std::size_t>(text);
            contract[t] = current;
            number[t] = n;
        }
    };

    const BookDictionaries& dictionaries_;
    LocalNumbers tracks_;
    LocalNumbers units_;
    std::uint64_t contract_ = 0;
    std::vector<std::int64_t> book_track_keys_;
};

}  // namespace mirvon
