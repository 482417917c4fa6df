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

constexpr std::uint64_t largest_size = std::numeric_limits<std::uint64_t>::max();

// The number of a text that is digits alone; nothing for any other, or one too large.
std::optional<std::uint64_t> digits_value(std::string_view digits) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char digit : digits) {
    const auto next = static_cast<std::uint64_t>(digit - '0');
    if (value > (largest_size - next) / 10) return std::nullopt;
    value = value * 10 + next;
  }
  return value;
}

// How many times larger than the unit before it each unit prefix letter is, K being the
// first: 1 for K, 2 for M, 3 for G, 4 for T; 0 for any other letter.
int prefix_rank(char letter) {
  switch (letter) {
    case 'K':
    case 'k':
      return 1;
    case 'M':
    case 'm':
      return 2;
    case 'G':
    case 'g':
      return 3;
    case 'T':
    case 't':
      return 4;
    default:
      return 0;
  }
}

// `value` times `base` to the power `rank`; nothing where that overflows.
std::optional<std::uint64_t> scaled(std::uint64_t value, std::uint64_t base, int rank) {
  for (int step = 0; step < rank; ++step) {
    if (value > largest_size / base) return std::nullopt;
    value *= base;
  }
  return value;
}

// A count of bytes with its digits in groups of three: 25 000 000.
std::string grouped(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string text;
  for (std::size_t at = 0; at < digits.size(); ++at) {
    if (at != 0 && (digits.size() - at) % 3 == 0) text += ' ';
    text += digits[at];
  }
  return text;
}

// `value` units of the binary prefix `rank` as a size that is taken: K and M as they are,
// G and T in M.
std::optional<std::string> binary_size_text(std::uint64_t value, int rank) {
  if (rank == 1) return std::to_string(value) + "k";
  const std::optional<std::uint64_t> mebibytes = scaled(value, 1024, rank - 2);
  if (!mebibytes) return std::nullopt;
  return std::to_string(*mebibytes) + "M";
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

std::optional<std::string> size_meant_without_unit(std::string_view text) {
  const std::string given(text);
  if (const std::optional<std::uint64_t> bytes = digits_value(text)) {
    const std::string number = std::to_string(*bytes);
    return given + " has no unit: " + number + "b, " + number + "k or " + number + "M";
  }
  if (text.empty() || prefix_rank(text.back()) < 3) return std::nullopt;
  const std::optional<std::uint64_t> value = digits_value(text.substr(0, text.size() - 1));
  if (!value) return std::nullopt;
  const int rank = prefix_rank(text.back());
  const std::optional<std::uint64_t> mebibytes = scaled(*value, 1024, rank - 2);
  if (!mebibytes) return std::nullopt;
  // FAT32, the file system of most sticks and cards, ends a file one byte short of 4 GiB.
  constexpr std::uint64_t fat_mebibytes = 4096;
  return given + " is " + std::to_string(*mebibytes) + "M" +
         (*mebibytes >= fat_mebibytes ? "; FAT holds at most 4095M in a file" : "");
}

std::optional<std::string> size_meant_in_bytes(std::string_view text, std::uint64_t read_as) {
  // digits, a prefix letter, then B or iB
  const bool binary =
      text.size() >= 3 && (text[text.size() - 2] == 'i' || text[text.size() - 2] == 'I');
  const std::size_t suffix = binary ? 3 : 2;
  if (text.size() <= suffix || (text.back() != 'B' && text.back() != 'b')) return std::nullopt;
  const int rank = prefix_rank(text[text.size() - suffix]);
  const std::optional<std::uint64_t> value = digits_value(text.substr(0, text.size() - suffix));
  if (rank == 0 || !value || *value == 0) return std::nullopt;
  const char* const binary_units[] = {"KiB", "MiB", "GiB", "TiB"};
  const std::optional<std::string> taken = binary_size_text(*value, rank);
  if (!taken) return std::nullopt;
  std::string hint = std::string(text) + " is " + std::to_string(read_as) + " bytes here; ";
  if (!binary) {
    const std::optional<std::uint64_t> decimal = scaled(*value, 1000, rank);
    if (!decimal) return std::nullopt;
    hint += grouped(*decimal) + " bytes is " + std::to_string(*decimal) + "b, ";
  }
  return hint + std::to_string(*value) + " " + binary_units[rank - 1] + " is " + *taken;
}
