/*
 * Checks how a piece size typed as text becomes a byte count, and which hints explain a text that
 * was probably meant otherwise. The parser is lenient: it takes a leading number and lets the last
 * character choose the unit, so a text such as 15MB is accepted as 15 bytes. The other functions
 * cover that leniency, by noticing text left between number and unit and by wording what the user
 * may have meant. Each test walks a table of rows, and the last feeds the parser's result into the
 * hint.
 */
#include "size.h"

#include <gtest/gtest.h>

#include <limits>

TEST(PieceSizeFromText, ReadsTheNumberAndItsUnit) {
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  // Units count in 1024s, so 15M is 15 * 1048576 = 15728640. The number itself is capped at 2^63 -
  // 1, while a negative size or a product past 64 bits becomes the largest value: 17592186044416M
  // is 2^44 * 2^20 = 2^64.
  const std::pair<const char*, std::uint64_t> rows[] = {
      {"15M", 15728640},
      {"15m", 15728640},
      {"5000k", 5120000},
      {"5000K", 5120000},
      {"30000000b", 30000000},
      {"30000000B", 30000000},
      {"15MB", 15},
      {"15MiB", 15},
      {"1.5M", 1048576},
      {"+15M", 15728640},
      {" 15M", 15728640},
      {"\t15M", 15728640},
      {"M", 0},
      {"xK", 0},
      {"0b", 0},
      {"2048M", 2147483648},
      {"4096M", 4294967296},
      {"5000M", 5242880000},
      {"99999999999b", 99999999999},
      {"99999999999k", 102399999998976},
      {"-1M", largest},
      {"-0M", 0},
      {"9223372036854775807b", 9223372036854775807},
      {"99999999999999999999b", 9223372036854775807},
      {"17592186044416M", largest},
      {"-99999999999999999999M", largest},
  };
  for (const auto& [text, size] : rows) {
    const auto parsed = piece_size_from_text(text);
    // Stops the test here, since reading an empty optional below would be undefined.
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, size) << text;
  }
}

TEST(PieceSizeFromText, RefusesATextWithoutUnitLetter) {
  // Only the final character counts as the unit, so the trailing space in "15M " is enough for a
  // refusal.
  for (const char* text : {"15", "15G", "15M ", "", "1 5"}) {
    EXPECT_FALSE(piece_size_from_text(text).has_value()) << '"' << text << '"';
  }
}

TEST(SizeTextHasMoreThanDigits, FindsANumberThatStopsBeforeTheUnitLetter) {
  // Leading blanks and one sign belong to the number, so "+-5M" stops at its second sign. A unit
  // with no number before it is not reported.
  const std::pair<const char*, bool> rows[] = {
      {"15MB", true},   {"15MiB", true},  {"1.5M", true},  {"4MB", true},     {"xK", true},
      {"15 M", true},   {"1_000k", true}, {"+-5M", true},  {"0x10b", true},   {"15M", false},
      {"5000k", false}, {"0b", false},    {" 15M", false}, {"\t+15M", false}, {"-1M", false},
      {"M", false},     {"+M", false},    {" M", false},   {"", false},
  };
  for (const auto& [text, stops_early] : rows) {
    EXPECT_EQ(size_text_has_more_than_digits(text), stops_early) << '"' << text << '"';
  }
}

TEST(SizeMeant, WithoutUnitGivesTheSizeInAUnitThatIsTaken) {
  // A null pointer expects no hint. The FAT remark depends on the size: 4096M gets it, 3072M does
  // not.
  const std::pair<const char*, const char*> rows[] = {
      {"4G", "4G is 4096M; FAT holds at most 4095M in a file"},
      {"3g", "3g is 3072M"},
      {"1T", "1T is 1048576M; FAT holds at most 4095M in a file"},
      {"15", "15 has no unit: 15b, 15k or 15M"},
      {"015", "015 has no unit: 15b, 15k or 15M"},
      {"17592186044416T", nullptr},  // too large to count in MiB
      {"1.5G", nullptr},
      {"+4G", nullptr},
      {"15M ", nullptr},
      {"15X", nullptr},
      {"G", nullptr},
      {"", nullptr},
  };
  for (const auto& [text, meant] : rows) {
    const std::optional<std::string> hint = size_meant_without_unit(text);
    EXPECT_EQ(hint.value_or("(none)"), meant != nullptr ? meant : "(none)") << '"' << text << '"';
  }
}

TEST(SizeMeant, InBytesGivesTheDecimalAndTheBinaryReading) {
  const std::pair<const char*, const char*> rows[] = {
      {"25MB", "25MB is 25 bytes here; 25 000 000 bytes is 25000000b, 25 MiB is 25M"},
      {"25mb", "25mb is 25 bytes here; 25 000 000 bytes is 25000000b, 25 MiB is 25M"},
      {"1500kB", "1500kB is 1500 bytes here; 1 500 000 bytes is 1500000b, 1500 KiB is 1500k"},
      {"4GB", "4GB is 4 bytes here; 4 000 000 000 bytes is 4000000000b, 4 GiB is 4096M"},
      {"2TB", "2TB is 2 bytes here; 2 000 000 000 000 bytes is 2000000000000b, 2 TiB is 2097152M"},
      {"25MiB", "25MiB is 25 bytes here; 25 MiB is 25M"},
      {"7KiB", "7KiB is 7 bytes here; 7 KiB is 7k"},
      {"99999999999999999999MB", nullptr},  // too large to count
      {"0MB", nullptr},
      {"1.5M", nullptr},
      {"xK", nullptr},
      {"15B", nullptr},
      {"+5MB", nullptr},
  };
  for (const auto& [text, meant] : rows) {
    const std::optional<std::uint64_t> read_as = piece_size_from_text(text);
    ASSERT_TRUE(read_as.has_value()) << text;
    // The hint is given the size the parser really read, so its "is 25 bytes here" has to agree
    // with the parser.
    const std::optional<std::string> hint = size_meant_in_bytes(text, *read_as);
    EXPECT_EQ(hint.value_or("(none)"), meant != nullptr ? meant : "(none)") << '"' << text << '"';
  }
}
