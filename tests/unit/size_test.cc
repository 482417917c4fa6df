/*
 * Checks how a size text becomes a count of bytes, and which texts are refused or stand out. The
 * last character alone picks the unit, while the number is read from the front until it stops. One
 * function returns the size or nothing, the other tells whether characters were left between
 * number and unit.
 */
#include "size.h"

#include <gtest/gtest.h>

#include <limits>

TEST(PieceSizeFromText, ReadsTheNumberAndItsUnit) {
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  // "15MB" ends in the unit B and its number stops at M, hence 15 bytes. A number too long clamps
  // to the signed 64-bit maximum, and 17592186044416M, 2^44 * 2^20, gives the largest value
  // instead of wrapping to 0.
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
    // Ends the test on an empty result, which the next line must not dereference.
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, size) << text;
  }
}

TEST(PieceSizeFromText, RefusesATextWithoutUnitLetter) {
  for (const char* text : {"15", "15G", "15M ", "", "1 5"}) {
    EXPECT_FALSE(piece_size_from_text(text).has_value()) << '"' << text << '"';
  }
}

TEST(SizeTextHasMoreThanDigits, FindsANumberThatStopsBeforeTheUnitLetter) {
  // "M" has no digits but nothing left over either, so it counts as false.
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
