// The vector type and its broadcasting kernels.
#include "check.hpp"
#include "core/vector.hpp"

using namespace mirvon;

TEST(vector_keeps_one_element_inline_and_longer_ones_on_the_heap) {
    Vec one{2.5};
    Vec copy = one;
    // Even a single element is copied into the new vector's own storage, so the data pointers
    // differ.
    CHECK(copy.size() == 1 && copy[0] == 2.5 && copy.data() != one.data());
    Vec moved = std::move(copy);
    // The moved-from vector is left empty.
    CHECK(moved[0] == 2.5 && copy.empty());
    Vec many(5, 1.0);
    const double* block = many.data();
    Vec taken = std::move(many);
    CHECK(taken.data() == block && taken.size() == 5);  // a move hands the block over
    // Assigning a vector a range of its own elements must not read freed memory.
    taken.assign(taken.begin() + 1, taken.end());
    CHECK(taken.size() == 4);
    // Assigning a one-element vector its own full range, then growing it past one element, must
    // keep the 1.0.
    Vec grown{1.0};
    grown.assign(grown.begin(), grown.end());
    grown.push_back(3.0);
    CHECK(grown == (Vec{1.0, 3.0}));
}

TEST(broadcasting_lets_one_element_stand_for_every_element) {
    // Lengths combine when they are equal or when one is 1, and the result takes the other length.
    CHECK(broadcast_len(4, 1).value() == 4);
    CHECK(broadcast_len(1, 4).value() == 4);
    CHECK(broadcast_len(3, 3).value() == 3);
    const auto mismatch = broadcast_len(2, 3);
    CHECK(!mismatch && mismatch.error().text() == "Vector lengths 2 and 3 cannot be combined");
    // A vector reaches length n when its length is n or 1, so one element reaches even 0, while an
    // empty vector reaches nothing of length 1.
    CHECK(broadcasts_to(Vec{1.0}, 4) && broadcasts_to(Vec(4), 4) && broadcasts_to(Vec{1.0}, 0));
    CHECK(!broadcasts_to(Vec(4), 1) && !broadcasts_to(Vec(2), 3) && !broadcasts_to(Vec{}, 1));
    // A one-element vector gives its only element at any index, here 5.
    CHECK(at_bcast(Vec{7.0}, 5) == 7.0 && at_bcast(Vec{1.0, 2.0}, 1) == 2.0);
    CHECK(broadcast(Vec{7.0}, 3) == (Vec{7.0, 7.0, 7.0}));
    CHECK(broadcast(Vec{1.0, 2.0}, 2) == (Vec{1.0, 2.0}));
    CHECK(broadcast(Vec{7.0}, 1) == Vec{7.0});

    CHECK(mul(Vec{2.0}, Vec{1.0, 2.0, 3.0}).value() == (Vec{2.0, 4.0, 6.0}));
    CHECK(mul(Vec{1.0, 2.0}, Vec{3.0, 4.0}).value() == (Vec{3.0, 8.0}));
    Vec target{2.0};
    CHECK(mul_assign(target, Vec{1.0, -1.0}).has_value());
    CHECK(target == (Vec{2.0, -2.0}));  // grows from one element
    CHECK(add_assign(target, Vec{0.5}).has_value());
    CHECK(target == (Vec{2.5, -1.5}));
    // Lengths 3 and 2 don't combine.
    CHECK(!add_assign(target, Vec{1.0, 2.0, 3.0}));
    CHECK(target == (Vec{2.5, -1.5}));  // a failure changes nothing
}

namespace {
// Subtraction is not symmetric, so each result shows whether the target came in as t, the left
// operand.
constexpr auto minus = [](double t, double v) { return t - v; };
}

TEST(element_wise_kernels_keep_the_target_on_the_left) {
    // Subtraction shows which operand is which, in every shape.
    Vec same{10.0, 20.0};
    // update_each keeps the target's length, and the one-element {1.0} is subtracted from each
    // element.
    update_each(same, Vec{1.0, 2.0}, minus);
    CHECK(same == (Vec{9.0, 18.0}));
    update_each(same, Vec{1.0}, minus);
    CHECK(same == (Vec{8.0, 17.0}));

    Vec grown{10.0};
    // The one-element target grows to the other length, giving 10-1, 10-2 and 10-3.
    CHECK(combine_into(grown, Vec{1.0, 2.0, 3.0}, minus).has_value());
    CHECK(grown == (Vec{9.0, 8.0, 7.0}));
    CHECK(combine_into(grown, Vec{1.0}, minus).has_value());
    CHECK(grown == (Vec{8.0, 7.0, 6.0}));
    CHECK(combine_into(grown, Vec{1.0, 1.0, 1.0}, minus).has_value());
    CHECK(grown == (Vec{7.0, 6.0, 5.0}));
    // The refusal reports both lengths, 3 for the target and 2 for the other operand.
    const auto refused = combine_into(grown, Vec{1.0, 2.0}, minus);
    CHECK(!refused && refused.error().left == 3 && refused.error().right == 2);
    CHECK(grown == (Vec{7.0, 6.0, 5.0}));

    // One element against none: the common length is 0.
    Vec emptied{1.0};
    CHECK(combine_into(emptied, Vec{}, minus).has_value() && emptied.empty());
}
