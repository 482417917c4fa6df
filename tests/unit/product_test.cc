/*
 * Checks that a * b / divisor is exact and rounded down even where the product needs more than 64
 * bits. One table of cases goes through both multiply_divide_in_halves and multiply_divide, so the
 * two must agree on every row.
 */
#include "product.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct product_case {
  std::uint64_t a;
  std::uint64_t b;
  std::uint64_t divisor;
  std::uint64_t expected;
};

// Products past 64 bits, halves that carry into each other, and results just below a whole.
constexpr std::uint64_t most = UINT64_MAX;
// 5368709120 * 100 / 5368709121 lies just under 100, so 99 is expected; rounding to the nearest
// would give 100.
constexpr product_case cases[] = {
    {0, 100, 7, 0},
    {1, 100, 3, 33},
    {5368709120, 100, 5368709121, 99},
    {9223372036854775808U, 100, 9223372036854775808U, 100},
    {most, 100, most, 100},
    {most - 1, 100, most, 99},
    {1000000000000000000, 100, 1000000000000000001, 99},
    {123456789012345678, 100, 987654321098765432, 12},
    {1099511640121, 1099511628553, 2199023255555, 549755820448},
    {most, most, most, most},
};

TEST(Product, InHalvesIsExactPast64Bits) {
  for (const product_case& c : cases) {
    EXPECT_EQ(multiply_divide_in_halves(c.a, c.b, c.divisor), c.expected)
        << c.a << " * " << c.b << " / " << c.divisor;
  }
}

TEST(Product, TheBuildsChoiceIsExactPast64Bits) {
  for (const product_case& c : cases) {
    EXPECT_EQ(multiply_divide(c.a, c.b, c.divisor), c.expected)
        << c.a << " * " << c.b << " / " << c.divisor;
  }
}

}  // namespace
