/*
 * Turns a size text into bytes: the last character picks the multiplier, and strtoll reads what
 * stands before it, stopping silently at the first character it cannot use. A separate scan
 * detects such leftovers, so it has to skip the same blanks and single sign as strtoll.
 */
#include "size.h"

#include <cstdlib>
#include <limits>
#include <string>

namespace {

std::optional<std::uint64_t> unit_multiplier(char letter) {
  switch (letter) {
    case 'M':
    case 'm':
      return std::uint64_t{1} << 20;
    case 'K':
    case 'k':
      return std::uint64_t{1} << 10;
    case 'B':
    case 'b':
      return 1;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::uint64_t> piece_size_from_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::optional<std::uint64_t> multiplier = unit_multiplier(text.back());
  if (!multiplier) return std::nullopt;
  // strtoll needs a terminated string; it skips blanks, takes a sign and clamps.
  const std::string number_text(text.substr(0, text.size() - 1));
  // Without digits, as in a lone "M", this gives 0, which plan_split turns down.
  const long long number = std::strtoll(number_text.c_str(), nullptr, 10);
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  if (number < 0) return largest;
  const auto magnitude = static_cast<std::uint64_t>(number);
  // Dividing first keeps the product from wrapping: for M the limit is 2^44 - 1, so
  // 17592186044416M gives the largest size.
  if (magnitude > largest / *multiplier) return largest;
  return magnitude * *multiplier;
}

bool size_text_has_more_than_digits(std::string_view text) {
  if (text.empty()) return false;
  std::string_view number = text.substr(0, text.size() - 1);
  const std::size_t start = number.find_first_not_of(" \t\n\v\f\r");
  if (start == std::string_view::npos) return false;
  number.remove_prefix(start);
  if (number.front() == '+' || number.front() == '-') number.remove_prefix(1);
  return number.find_first_not_of("0123456789") != std::string_view::npos;
}
