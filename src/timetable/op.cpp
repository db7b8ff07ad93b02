#include "timetable/op.hpp"

namespace mirvon {

Op Op::parse(std::string_view text) {
    if (text == "+") return Op{Kind::Add, {}};
    if (text == ">") return Op{Kind::Max, {}};
    if (text == "<") return Op{Kind::Min, {}};
    return Op{Kind::Condition, std::string(text)};
}

std::string Op::display() const {
    switch (kind) {
        case Kind::Add: return "+";
        case Kind::Max: return ">";
        case Kind::Min: return "<";
        case Kind::NoOp: return "";
        case Kind::Condition: return condition;
    }
    return "";
}

namespace {

// The number wins over a NaN operand; two NaNs give NaN. Function objects,
// so that the kernels' loops inline them.
constexpr auto larger = [](double a, double b) { return (b > a || a != a) ? b : a; };
constexpr auto smaller = [](double a, double b) { return (b < a || a != a) ? b : a; };

TimeTableError length_error(const Vec& target, const Vec& value) {
    return TimeTableError::message(LengthMismatch{target.size(), value.size()}.text());
}

// A choice keeps the target's length: a value of one element is compared
// with every element, and a longer one must match.
template <class F>
std::expected<void, TimeTableError> choose_in_place(Vec& target, const Vec& value, F pick) {
    if (!broadcasts_to(value, target.size())) return std::unexpected(length_error(target, value));
    update_each(target, value, pick);
    return {};
}

}  // namespace

std::expected<void, TimeTableError> Op::apply(Vec& target, const Vec& value) const {
    switch (kind) {
        case Kind::Add:
            if (!add_assign(target, value)) return std::unexpected(length_error(target, value));
            return {};
        case Kind::Max:
            return choose_in_place(target, value, larger);
        case Kind::Min:
            return choose_in_place(target, value, smaller);
        case Kind::NoOp:
        case Kind::Condition:
            return std::unexpected(TimeTableError::unknown_op(display()));
    }
    return {};
}

}  // namespace mirvon
