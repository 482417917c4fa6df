#include "product.h"

#include "platform_config.h"

namespace {

struct wide_number {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
};

// The 128-bit product from four products of 32-bit halves, none of which can overflow.
wide_number multiply_in_halves(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t half = 0xffffffffU;
  const std::uint64_t a_low = a & half;
  const std::uint64_t a_high = a >> 32;
  const std::uint64_t b_low = b & half;
  const std::uint64_t b_high = b >> 32;
  const std::uint64_t low_low = a_low * b_low;
  const std::uint64_t low_high = a_low * b_high;
  const std::uint64_t high_low = a_high * b_low;
  const std::uint64_t middle = (low_low >> 32) + (low_high & half) + (high_low & half);
  return {.high = a_high * b_high + (low_high >> 32) + (high_low >> 32) + (middle >> 32),
          .low = (middle << 32) | (low_low & half)};
}

}  // namespace

std::uint64_t multiply_divide_in_halves(std::uint64_t a, std::uint64_t b, std::uint64_t divisor) {
  wide_number product = multiply_in_halves(a, b);
  // Bit by bit, as on paper; the remainder stays below the divisor, and a bit shifted out
  // of its top means it was past the divisor anyway.
  std::uint64_t remainder = product.high % divisor;
  std::uint64_t quotient = 0;
  for (int bit = 0; bit < 64; ++bit) {
    const bool carried = (remainder >> 63) != 0;
    remainder = (remainder << 1) | (product.low >> 63);
    product.low <<= 1;
    quotient <<= 1;
    if (carried || remainder >= divisor) {
      remainder -= divisor;
      quotient |= 1;
    }
  }
  return quotient;
}

std::uint64_t multiply_divide(std::uint64_t a, std::uint64_t b, std::uint64_t divisor) {
#if QUARMEL_HAVE_INT128
  __extension__ using wide = unsigned __int128;
  return static_cast<std::uint64_t>(wide{a} * b / divisor);
#else
  return multiply_divide_in_halves(a, b, divisor);
#endif
}
