/*
 * Checks strip_path, shorten_path and piece_name against fixed inputs and expected texts, with an
 * empty name among the inputs of each.
 */
#include "func.h"

#include <gtest/gtest.h>

TEST(StripPath, KeepsWhatFollowsTheLastSeparatorOfThisBuild) {
  struct row {
    const char* path;
    const char* console;
    const char* plain;
  };
  // Console builds cut at either slash, others only at '/': "data/sub\\hugefile.bin" gives
  // "hugefile.bin" or "sub\\hugefile.bin". A drive's colon is no separator in either.
  const row rows[] = {
      {"hugefile.bin", "hugefile.bin", "hugefile.bin"},
      {"data/hugefile.bin", "hugefile.bin", "hugefile.bin"},
      {"data/sub\\hugefile.bin", "hugefile.bin", "sub\\hugefile.bin"},
      {"D:\\data\\hugefile.bin", "hugefile.bin", "D:\\data\\hugefile.bin"},
      {"/hugefile.bin", "hugefile.bin", "hugefile.bin"},
      {"\\hugefile.bin", "hugefile.bin", "\\hugefile.bin"},
      {"D:hugefile.bin", "D:hugefile.bin", "D:hugefile.bin"},
      {"data/", "", ""},
      {"", "", ""},
  };
  for (const row& r : rows) {
    EXPECT_EQ(strip_path(r.path), QUARMEL_CONSOLE ? r.console : r.plain) << r.path;
  }
}

TEST(ShortenPath, ShowsNamesBelowThirtyWholeAndShortensLongerOnesToThirty) {
  // The 29-character name stays whole; the 30-character one already loses its middle: 10 leading
  // characters, "..." and 17 trailing ones make 30 again.
  const std::pair<const char*, const char*> rows[] = {
      {"hugefile.bin.001", "hugefile.bin.001"},
      {"abcdefghijklmnopqrstuvwxyz012", "abcdefghijklmnopqrstuvwxyz012"},
      {"abcdefghijklmnopqrstuvwxyz0123", "abcdefghij...nopqrstuvwxyz0123"},
      {"/home/user/data/hugefile.bin.001", "/home/user.../hugefile.bin.001"},
      {"", ""},
  };
  for (const auto& [name, shown] : rows) EXPECT_EQ(shorten_path(name), shown) << name;
}

TEST(PieceName, AlwaysHasThreeDigits) {
  EXPECT_EQ(piece_name("hugefile.bin", 0), "hugefile.bin.000");
  EXPECT_EQ(piece_name("hugefile.bin", 7), "hugefile.bin.007");
  EXPECT_EQ(piece_name("dir/x", 999), "dir/x.999");
  EXPECT_EQ(piece_name("", 1), ".001");
}
