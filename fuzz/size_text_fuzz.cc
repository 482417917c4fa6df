// The size text against a model of its reading: strtoll's blanks, sign and clamping, then
// an exact product with the unit, saturated at the largest size; and whether the reading
// stopped before the unit letter.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "size.h"

namespace {

__extension__ using wide = __int128;

struct reading {
  std::optional<std::uint64_t> size;
  bool stops_early = false;  // the digits end before the unit letter
  bool operator==(const reading&) const = default;
};

reading model(std::string_view text) {
  if (text.empty()) return {};
  std::uint64_t unit = 0;
  switch (text.back()) {
    case 'M':
    case 'm':
      unit = 1048576;
      break;
    case 'K':
    case 'k':
      unit = 1024;
      break;
    case 'B':
    case 'b':
      unit = 1;
      break;
    default:
      return {};
  }
  std::size_t at = 0;
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (at < text.size() && blank(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  wide magnitude = 0;
  const wide limit = wide{std::numeric_limits<long long>::max()} + 1;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    magnitude = std::min<wide>(magnitude * 10 + (text[at] - '0'), limit);
  }
  const bool stops_early = at + 1 < text.size();
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  if (negative && magnitude > 0) return {largest, stops_early};
  if (!negative) magnitude = std::min<wide>(magnitude, limit - 1);
  const wide product = magnitude * unit;
  return {product > wide{largest} ? largest : static_cast<std::uint64_t>(product), stops_early};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A size text comes from the command line, which holds no NUL.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  const std::optional<std::uint64_t> piece_size = piece_size_from_text(text);
  // Where a text has no unit letter, no size is read and nothing is warned of.
  const reading read = {piece_size, piece_size && size_text_has_more_than_digits(text)};
  if (read != model(text)) std::abort();
  return 0;
}
