/*
 * Grows a Vec's storage, words a length mismatch for the user, and multiplies two vectors element
 * by element under the one-element broadcasting rule.
 */
#include "core/vector.hpp"

namespace mirvon {

void Vec::reserve(std::size_t n) {
    if (n <= capacity()) return;
    double* block = new double[n];
    std::copy(begin(), end(), block);
    // release() frees the old block and zeroes the size, so the count is saved before it and put
    // back after.
    const std::size_t kept = size_;
    release();
    data_ = block;
    capacity_ = n;
    size_ = kept;
}

std::string LengthMismatch::text() const {
    return "Vector lengths " + std::to_string(left) + " and " + std::to_string(right) +
           " cannot be combined";
}

std::expected<Vec, LengthMismatch> mul(const Vec& a, const Vec& b) {
    // Lengths 1 and 3 give 3, each out[i] = a[0] * b[i]; lengths 2 and 3 return LengthMismatch{2,
    // 3}.
    auto n = broadcast_len(a.size(), b.size());
    MIRVON_TRY(n);
    Vec out(*n);
    for (std::size_t i = 0; i < *n; ++i) out[i] = at_bcast(a, i) * at_bcast(b, i);
    return out;
}

}  // namespace mirvon
