// Products of two 64-bit counts divided by a third, exact even where the product needs
// more than 64 bits.
#pragma once

#include <cstdint>

/// a * b / divisor, rounded down; the divisor must not be 0, and the result must fit in 64
/// bits (it does whenever a <= divisor or b <= divisor).
std::uint64_t multiply_divide(std::uint64_t a, std::uint64_t b, std::uint64_t divisor);

/// The same by long division in 64-bit halves, for compilers without a 128-bit integer.
std::uint64_t multiply_divide_in_halves(std::uint64_t a, std::uint64_t b, std::uint64_t divisor);
