#include "utf8.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>
#include <utility>

TEST(Utf8, TellsWellFormedTextFromOtherBytes) {
  const std::pair<const char*, bool> rows[] = {
      {"", true},
      {"hugefile.bin.001", true},
      {"größe 日本 😀", true},
      {"\xff", false},
      {"\xc3", false},              // cut short
      {"\xc3x", false},             // no continuation
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong "/"
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\x80", false},              // a continuation alone
  };
  for (const auto& [text, valid] : rows) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

TEST(Utf8, FindsTheBoundariesAroundAByte) {
  const std::string_view text = "aü€b";  // characters at bytes 0, 1, 3 and 6
  const std::size_t before[] = {0, 1, 1, 3, 3, 3, 6, 7};
  const std::size_t after[] = {0, 1, 3, 3, 6, 6, 6, 7};
  for (std::size_t at = 0; at <= text.size(); ++at) {
    EXPECT_EQ(boundary_at_or_before(text, at), before[at]) << at;
    EXPECT_EQ(boundary_at_or_after(text, at), after[at]) << at;
  }
}

TEST(Utf8, CountsTheCellsATerminalGivesText) {
  struct row {
    const char* text;
    std::size_t cells;
    std::size_t within;  // cells allowed
    std::size_t bytes;   // of the longest start within them
  };
  const row rows[] = {
      {"Processing file `x.001'...", 26, 20, 20},
      {"grö\xc3\x9f"
       "e",
       5, 3, 4},              // ö is two bytes
      {"日本.001", 8, 3, 3},  // wide characters take two cells each
      {"日本.001", 8, 4, 6},
      {"u\xcc\x88"
       "ber",
       4, 1, 3},  // a combining mark stays with its letter
      {"\xff"
       "abc",
       4, 2, 2},  // not UTF-8: a cell a byte
      {"üü", 2, 0, 0},
  };
  for (const row& r : rows) {
    EXPECT_EQ(cells_of(r.text), r.cells) << r.text;
    EXPECT_EQ(bytes_within_cells(r.text, r.within), r.bytes) << r.text;
  }
}

TEST(Utf8, TakesEachCharactersCellsFromUnicodesData) {
  // Each between "a" and "b"; the literals are UTF-8.
  const std::pair<const char*, std::size_t> rows[] = {
      {"a\u00E9b", 3},      // ordinary
      {"a\u00ADb", 3},      // the soft hyphen, a format character that terminals show
      {"a\u4E00b", 4},      // CJK ideograph
      {"a\U0002FFFDb", 4},  // unassigned in plane 2, wide by default
      {"a\uFF21b", 4},      // full-width letter
      {"a\u1100b", 4},      // Hangul leading consonant
      {"a\U0001F680b", 4},  // emoji
      {"a\U0001FAE0b", 4}, {"a\u26A1b", 4}, {"a\u231Ab", 4}, {"a\u0901b", 2},  // nonspacing marks
      {"a\u0E31b", 2},     {"a\u20DDb", 2},                                    // enclosing mark
      {"a\u200Db", 2},                                                         // format character
      {"a\u1160b", 2},                                                         // Hangul vowel
      {"a\uD7B0b", 2},  // Hangul final consonant
      {"a\u302Ab", 2},  // a mark in a wide block
  };
  for (const auto& [text, cells] : rows) EXPECT_EQ(cells_of(text), cells) << text;
}

TEST(Utf8, ShowsControlCharactersOnATerminalAsMarks) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"hugefile.bin.001", "hugefile.bin.001"},
      {"größe 日本 😀", "größe 日本 😀"},
      // An OSC that sets the title, a colour, and a forged line.
      {"evil\x1b]2;PWNED\a\x1b[31m\r\nfake", "evil?]2;PWNED??[31m??fake"},
      {std::string_view("a\0b", 3), "a?b"},
      {"\x7f", "?"},
      // 8-bit controls: a character of valid UTF-8, a byte of other text. Bytes 0x80 to
      // 0x9F inside a character (ß ends in 0x9F) stay.
      {"a\xc2\x9b"
       "31m",
       "a?31m"},
      {"ß\xc2\x85\xc2\xa0", "ß?\xc2\xa0"},
      {"a\x9b"
       "31m",
       "a?31m"},
      {"\x80\x9f\xa0\xff\xc3", "??\xa0\xff\xc3"},
  };
  for (const auto& [text, shown] : rows) EXPECT_EQ(shown_on_terminal(text), shown) << text;
}
