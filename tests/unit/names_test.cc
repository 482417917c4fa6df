#include "names.h"

#include <gtest/gtest.h>

#include "utf8.h"

TEST(StripPath, KeepsWhatFollowsTheLastSeparator) {
  struct row {
    const char* path;
    const char* console;
    const char* plain;
  };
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
    EXPECT_EQ(strip_path(r.path, "/\\"), r.console) << r.path;
    EXPECT_EQ(strip_path(r.path, "/"), r.plain) << r.path;
  }
}

TEST(ShortenPath, ShowsNamesBelowThirtyWholeAndShortensLongerOnesToThirty) {
  // 29 bytes stay whole. From 30 on, the first 10 and the last 17 bytes are kept around three full
  // stops, which makes 30 again: abcdefghij, then n to 3.
  const std::pair<const char*, const char*> rows[] = {
      {"hugefile.bin.001", "hugefile.bin.001"},
      {"abcdefghijklmnopqrstuvwxyz012", "abcdefghijklmnopqrstuvwxyz012"},
      {"abcdefghijklmnopqrstuvwxyz0123", "abcdefghij...nopqrstuvwxyz0123"},
      {"/home/user/data/hugefile.bin.001", "/home/user.../hugefile.bin.001"},
      {"", ""},
  };
  for (const auto& [name, shown] : rows) EXPECT_EQ(shorten_path(name), shown) << name;
}

TEST(ShortenPath, CutsNamesOfValidUtf8OnlyBetweenCharacters) {
  // A cut inside a character makes that part shorter: the 17th byte from the end of the
  // Prüfungsergebnisse name is the second half of Ü, so the tail starts at b and has 16 bytes. One
  // invalid sequence anywhere brings back plain byte cuts, as in the \xff row, where both cuts
  // split an ü into \xc3 and \xbc.
  const std::pair<const char*, const char*> rows[] = {
      // Two-byte characters: the first part keeps all 10 bytes, the last part 16 of 17.
      {"üüüüüüüüüüüüüüüüüüüü", "üüüüü...üüüüüüüü"},
      {"üüüüüüüüüüüüüüü", "üüüüü...üüüüüüüü"},  // 30 bytes, so shortened
      {"Prüfungsergebnisse_Übersicht.tar.001", "Prüfungse...bersicht.tar.001"},
      {"Ärger_mit_dem_Überweisungsträger.pdf.001", "Ärger_mit...gsträger.pdf.001"},
      {"€€€€€€€€€€", "€€€...€€€€€"},  // three bytes each: 9 and 15 bytes
      {"😀😀😀😀😀😀😀😀", "😀😀...😀😀😀😀"},      // four bytes each: 8 and 16 bytes
      // Not valid UTF-8: cut by byte as any other name.
      {"\xff"
       "üüüüüüüüüüüüüüüüüüüü",
       "\xff"
       "üüüü\xc3...\xbc"
       "üüüüüüüü"},
      {"üüüüüüüüüüüüüüüüüüüü\xc3", "üüüüü...üüüüüüüü\xc3"},  // a sequence cut short
      {"abc\xc0\xafxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
       "abc\xc0\xafxxxxx...xxxxxxxxxxxxxxxxx"},  // overlong
      {"ab\xed\xa0\x80xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
       "ab\xed\xa0\x80xxxxx...xxxxxxxxxxxxxxxxx"},  // surrogate
  };
  for (const auto& [name, shown] : rows) EXPECT_EQ(shorten_path(name), shown) << name;
}

TEST(ShortenPath, CutsANameAsATerminalShowsIt) {
  // Shortened after its control characters became marks, a name has no sequence left to
  // cut inside, and its length is that of what shows.
  const std::pair<const char*, const char*> rows[] = {
      // Cut before shown, the first part would end inside an OSC that swallows the rest.
      {"evil\x1b]2;PWNED\a\x1b[31m\r\nfake.bin.001", "evil?]2;PW...31m??fake.bin.001"},
      {"evil\x1b]2;PWNED\a\x1b[31m\r\nfake.001", "evil?]2;PWNED??[31m??fake.001"},
      // Fifteen 8-bit controls of two bytes each show as fifteen marks: shown whole.
      {"\xc2\x9b\xc2\x9b\xc2\x9b\xc2\x9b\xc2\x9b\xc2\x9b\xc2\x9b\xc2\x9b\xc2\x9b\xc2\x9b\xc2\x9b"
       "\xc2\x9b\xc2\x9b\xc2\x9b\xc2\x9b",
       "???????????????"},
      {"ü\x1büüüüüüüüüüüüüüüüüü.001", "ü?üüü...üüüüüü.001"},
      {"\xff\x1b\x9b"
       "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
       "\xff??bbbbbbb...bbbbbbbbbbbbbbbbb"},
  };
  for (const auto& [name, shown] : rows) {
    EXPECT_EQ(shorten_path(shown_on_terminal(name)), shown) << name;
  }
}

TEST(PieceName, AlwaysHasThreeDigits) {
  EXPECT_EQ(piece_name("hugefile.bin", 0), "hugefile.bin.000");
  EXPECT_EQ(piece_name("hugefile.bin", 7), "hugefile.bin.007");
  EXPECT_EQ(piece_name("dir/x", 999), "dir/x.999");
  EXPECT_EQ(piece_name("", 1), ".001");
}

TEST(ReadFirstPieceName, NeedsAFullStopAndThreeCharactersEndingInZeroOrOne) {
  struct row {
    const char* name;
    const char* stem;
    bool read;
    int number;
  };
  // The two characters after the full stop may be anything. In rows with read false, stem and
  // number are fillers that the loop never compares.
  const row rows[] = {
      {"hugefile.bin.001", "hugefile.bin", true, 1},
      {"x.000", "x", true, 0},
      {"x.ab1", "x", true, 1},  // only the last character is a number
      {"x.zz0", "x", true, 0},
      {"dir/x.001", "dir/x", true, 1},
      {".001", "", true, 1},
      {"x.002", "", false, 0},  // a run starts at 0 or 1
      {"x.01", "", false, 0},   // the full stop is four from the end
      {"x001", "", false, 0},
      {"001", "", false, 0},
      {"", "", false, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::optional<first_piece_name> first = read_first_piece_name(r.name);
    // Ends the test on a mismatch, so past the next line first holds a value that the row expects.
    ASSERT_EQ(first.has_value(), r.read);
    if (!first) continue;
    EXPECT_EQ(first->stem, r.stem);
    EXPECT_EQ(first->number, r.number);
  }
}

TEST(PieceNumberOf, ReadsOnlyAFullStopAndThreeDigitsAtTheEnd) {
  struct row {
    const char* name;
    std::optional<int> number;
  };
  // All three characters must be digits here, so a blank or a sign inside them is refused, and
  // x.1234 fails because its full stop is five from the end. Unlike a first piece, the number may
  // be anything from 0 to 999.
  const row rows[] = {
      {"hugefile.bin.001", 1}, {"X.999", 999},           {".000", 0},
      {"a.b.042", 42},         {"x.ab1", std::nullopt},  {"x.0 1", std::nullopt},
      {"x.01", std::nullopt},  {"x.1234", std::nullopt}, {"x.001 ", std::nullopt},
      {"x.-01", std::nullopt}, {"001", std::nullopt},    {"", std::nullopt},
  };
  for (const row& r : rows) EXPECT_EQ(piece_number_of(r.name), r.number) << '"' << r.name << '"';
}
