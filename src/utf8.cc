#include "utf8.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string>

#include "cell_width_table.h"

namespace {

bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U;
}

// One character at the start of `text`; a length of 0 when no well-formed one starts there.
struct decoded {
  char32_t value = 0;
  std::size_t length = 0;
};

// `text` must not be empty: its first byte is read unchecked.
decoded decode_first(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text.front());
  if (lead < 0x80) return {lead, 1};
  decoded character;
  char32_t least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    character = {lead & 0x1FU, 2};
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    character = {lead & 0x0FU, 3};
    // The smallest value that needs three bytes: E0 80 80 decodes to 0, below this, and is turned
    // down as overlong.
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    character = {lead & 0x07U, 4};
    least = 0x10000;
  } else {
    return {};
  }
  if (text.size() < character.length) return {};
  for (std::size_t i = 1; i < character.length; ++i) {
    if (!is_continuation(text[i])) return {};
    character.value = character.value << 6U | (static_cast<unsigned char>(text[i]) & 0x3FU);
  }
  const char32_t value = character.value;
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
  return character;
}

// Whether `value` lies in one of `ranges`, which are sorted and apart.
template <std::size_t count>
bool in_ranges(char32_t value, const std::array<cell_range, count>& ranges) {
  // The first range starting past `value`; as the ranges are sorted and apart, only the one before
  // it can hold `value`.
  const auto after =
      std::upper_bound(ranges.begin(), ranges.end(), value,
                       [](char32_t wanted, const cell_range& r) { return wanted < r.first; });
  return after != ranges.begin() && value <= std::prev(after)->last;
}

std::size_t cells_of_character(char32_t value) {
  if (in_ranges(value, no_cell_ranges)) return 0;
  return in_ranges(value, two_cell_ranges) ? 2 : 1;
}

// The longest start of `text` within `most_cells` cells: its bytes and its cells.
struct measured {
  std::size_t bytes = 0;
  std::size_t cells = 0;
};

measured measure(std::string_view text, std::size_t most_cells) {
  measured start;
  // One malformed byte anywhere makes the whole text count one cell a byte.
  if (!is_valid_utf8(text)) {
    start.bytes = std::min(text.size(), most_cells);
    start.cells = start.bytes;
    return start;
  }
  while (start.bytes < text.size()) {
    const decoded character = decode_first(text.substr(start.bytes));
    const std::size_t cells = cells_of_character(character.value);
    // Marks of no cells still fit once the limit is reached, so they stay with their letter. Two
    // wide characters within 3 cells give only the first, 2 cells.
    if (start.cells + cells > most_cells) break;
    start.cells += cells;
    start.bytes += character.length;
  }
  return start;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = decode_first(text).length;
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::size_t boundary_at_or_before(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && is_continuation(text[at])) --at;
  return at;
}

std::size_t boundary_at_or_after(std::string_view text, std::size_t at) {
  while (at < text.size() && is_continuation(text[at])) ++at;
  return at;
}

std::size_t cells_of(std::string_view text) {
  // A character has at least one byte and at most two cells, so this limit never cuts the text
  // short.
  return measure(text, text.size() * 2).cells;
}

std::size_t bytes_within_cells(std::string_view text, std::size_t cells) {
  return measure(text, cells).bytes;
}

// A terminal that honours the 8-bit controls takes 0x9B for the start of an escape
// sequence; in UTF-8 that is U+009B, 0xC2 and a second byte of 0x80 to 0x9F.
std::string shown_on_terminal(std::string_view text) {
  const bool by_character = is_valid_utf8(text);
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    bool control = byte < 0x20 || byte == 0x7f || (!by_character && byte >= 0x80 && byte <= 0x9f);
    if (by_character && byte == 0xc2 &&
        (static_cast<unsigned char>(text[i + 1]) & 0xe0U) == 0x80U) {
      control = true;
      ++i;
    }
    shown += control ? '?' : text[i];
  }
  return shown;
}
