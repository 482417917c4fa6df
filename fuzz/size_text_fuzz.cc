// The size text against a model of its reading: strtoll's blanks, sign and clamping, then
// an exact product with the unit, saturated at the largest size.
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

std::optional<std::uint64_t> model(std::string_view text) {
  if (text.empty()) return std::nullopt;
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
      return std::nullopt;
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
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  if (negative && magnitude > 0) return largest;
  if (!negative) magnitude = std::min<wide>(magnitude, limit - 1);
  const wide product = magnitude * unit;
  return product > wide{largest} ? largest : static_cast<std::uint64_t>(product);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A size text comes from the command line, which holds no NUL.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  if (piece_size_from_text(text) != model(text)) std::abort();
  return 0;
}
