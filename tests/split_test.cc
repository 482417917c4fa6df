// Splitting, end to end: what is printed, the status and every file left behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "run.h"

namespace fs = std::filesystem;

namespace {

// What a split of `stem` prints for pieces of the planned sizes (short names only).
std::string split_report(const std::string& stem, const std::vector<std::size_t>& planned) {
  // The count in this line is the number of planned sizes, and the noun stays plural whatever that
  // number is.
  std::string report =
      "Splitting " + stem + " into " + std::to_string(planned.size()) + " pieces.\n";
  for (std::size_t i = 0; i < planned.size(); ++i) {
    // Pieces are numbered from 1 while the vector counts from 0. The size is the planned one, so a
    // piece that a failure cuts short still shows its full size here.
    report += numbered(stem, static_cast<int>(i + 1)) + "\t\t\t" + std::to_string(planned[i]) +
              " bytes\n";
  }
  return report;
}

// The tree after a split: the input where it was and its pieces, cut at the planned sizes.
std::map<std::string, std::string> with_pieces(std::map<std::string, std::string> entries,
                                               const std::string& stem, const std::string& data,
                                               const std::vector<std::size_t>& planned) {
  // For sizes 15728640, 15728640 and 8542720 the pieces start at 0, 15728640 and 31457280. The
  // sizes should add up to exactly the length of the data: substr shortens a last piece that runs
  // past the end without complaint.
  std::size_t offset = 0;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    // An entry of the same name is replaced, as a split overwrites an older piece.
    entries[numbered(stem, static_cast<int>(i + 1))] = data.substr(offset, planned[i]);
    offset += planned[i];
  }
  return entries;
}

TEST(Split, WorkedExampleCutsIntoTheCurrentDirectory) {
  const std::string data = random_bytes(40000000);
  // 15M is 15 * 1048576 = 15728640 bytes; two such pieces leave 40000000 - 31457280 = 8542720 for
  // the third.
  const std::vector<std::size_t> planned = {15728640, 15728640, 8542720};
  for (const std::string& program : both_programs) {
    scratch_directory dir;
    fs::create_directory(dir / "data");
    write_file(dir / "data/hugefile.bin", data);
    // Taken before the run, so that the later comparison also shows the input unchanged and no
    // piece beside it in data.
    const auto before = tree(dir.path());
    const run_result result = run(program, {"-s", "data/hugefile.bin", "15M"}, {dir.path()});
    EXPECT_EQ(result.out, split_report("hugefile.bin", planned));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(same_tree(tree(dir.path()), with_pieces(before, "hugefile.bin", data, planned)));
  }
}

// Checks the plain build against an independent splitter, then lets the console build join the
// pieces, so that the two builds must also agree with each other.
TEST(Split, PiecesMatchCoreutilsAndJoinBackAtChunkBoundaries) {
  struct row {
    std::size_t file_size;
    const char* size_text;
    std::vector<std::size_t> planned;
  };
  // The sizes lie on and around 131072. A file of 131073 bytes leaves a last piece of a single
  // byte, while 393216 = 3 * 131072 ends on a boundary and must not leave an empty fourth piece.
  const row rows[] = {
      {131073, "131072b", {131072, 1}},
      {262143, "131071b", {131071, 131071, 1}},
      {393216, "128k", {131072, 131072, 131072}},
      {200001, "200000b", {200000, 1}},
      {600000, "200000b", {200000, 200000, 200000}},
  };
  for (const row& r : rows) {
    // Seeding with the size gives each row its own data, the same in every run.
    const std::string data = random_bytes(r.file_size, static_cast<std::uint32_t>(r.file_size));
    scratch_directory ours;
    scratch_directory theirs;
    write_file(ours / "f", data);
    write_file(theirs / "f", data);
    const run_result split = run(quarmex, {"-s", "f", r.size_text}, {ours.path()});
    EXPECT_EQ(split.out, split_report("f", r.planned)) << r.size_text;
    EXPECT_EQ(split.status, 0);
    // The size is passed as a bare number because coreutils reads a b suffix as blocks of 512
    // bytes, not as bytes.
    const std::string bytes = std::to_string(r.planned.front());
    // Three digits counted from 1 after the prefix "f." give f.001, f.002 and so on. Both
    // directories also hold f, so the whole trees can be compared.
    const run_result reference =
        run("/usr/bin/split", {"-b", bytes, "-d", "-a", "3", "--numeric-suffixes=1", "f", "f."},
            {theirs.path()});
    ASSERT_EQ(reference.status, 0) << reference.err;
    EXPECT_TRUE(same_tree(tree(ours.path()), tree(theirs.path())))
        << r.file_size << ' ' << r.size_text;

    // With the input gone, the f read below can only be what the join made.
    fs::remove(ours / "f");
    const run_result join = run(quarmel, {"-j", "f.001"}, {ours.path()});
    EXPECT_EQ(join.status, 0) << join.out << join.err;
    EXPECT_TRUE(same_bytes(read_file(ours / "f"), data)) << r.file_size;
  }
}

TEST(Split, RefusesBeforeCreatingAnything) {
  struct row {
    std::string input;  // a file of input_size bytes, unless it is named so as to be absent
    std::size_t input_size;
    const char* size_text;
    std::string out;
    std::string err;
  };
  const std::string same_size =
      "Splitted filesize is same as size of the filename!\nTry using cp(1) instead...\n";
  const std::string zero_size = "Piece size must be at least one byte!\n";
  // A piece size that reaches or exceeds the file size gets the first message, and so do an empty
  // input and a negative size. A unit without a number counts as zero. The last size refused is
  // the smallest that needs too many pieces: 1000 bytes at 1 byte each make 1000. These refusals
  // go to standard output, the failures to open to standard error.
  const row rows[] = {
      {"f", 0, "1b", same_size, ""},
      {"f", 100, "100b", same_size, ""},
      {"f", 100, "4096M", same_size, ""},
      {"f", 100, "-1M", same_size, ""},
      {"f", 100, "0b", zero_size, ""},
      {"f", 100, "M", zero_size, ""},
      {"f", 1000, "1b",
       "You will be ending up with over 999 files, and I cannot handle more than 999... Perhaps "
       "you could choose a bigger output size?\n",
       ""},
      {"absent", 0, "1b", "", "error opening input file: No such file or directory\n"},
      {"directory", 0, "1b", "", "error opening input file: Is a directory\n"},
      {std::string(300, 'n'), 0, "1b", "", "error opening input file: File name too long\n"},
  };
  for (const std::string& program : both_programs) {
    for (const row& r : rows) {
      scratch_directory dir;
      // Written for every row, so the rows that name another input run beside an empty f that must
      // stay as it is.
      write_file(dir / "f", std::string(r.input_size, 'x'));
      fs::create_directory(dir / "directory");
      write_file(dir / "directory/inside", "so that the directory has a size");
      const auto before = tree(dir.path());
      const run_result result = run(program, {"-s", r.input, r.size_text}, {dir.path()});
      EXPECT_EQ(result.out, r.out) << r.input << ' ' << r.size_text;
      EXPECT_EQ(result.err, r.err) << r.input << ' ' << r.size_text;
      EXPECT_EQ(result.status, 1);
      EXPECT_TRUE(same_tree(tree(dir.path()), before)) << r.input << ' ' << r.size_text;
    }
  }
}

TEST(Split, RefusesAPieceNameThatLeadsToTheInput) {
  struct row {
    const char* input;
    const char* piece;  // a link to the input, under a piece name in the current directory
    bool symbolic;
  };
  // 300 bytes in pieces of 100 make f.001 to f.003. The first row puts the link at the last of
  // them, so the check has to cover all names before the first piece is written.
  const row rows[] = {
      {"f", "f.003", true},
      {"data/f", "f.001", true},
      {"data/f", "f.002", false},
  };
  for (const std::string& program : both_programs) {
    for (const row& r : rows) {
      scratch_directory dir;
      fs::create_directory(dir / "data");
      write_file(dir / r.input, random_bytes(300));
      if (r.symbolic) {
        // A symbolic link's target is resolved from the directory that holds the link, here the
        // top one, so the input's relative name serves as it is. A hard link needs the real path.
        fs::create_symlink(r.input, dir / r.piece);
      } else {
        fs::create_hard_link(dir / r.input, dir / r.piece);
      }
      const auto before = tree(dir.path());
      const run_result result = run(program, {"-s", r.input, "100b"}, {dir.path()});
      // No "Splitting" line comes first: the refusal is the entire output.
      EXPECT_EQ(result.out, std::string(r.piece) + " is the input file itself! Aborting...\n")
          << r.input << ' ' << r.piece;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, 1);
      // Writing through either kind of link would change the input's contents, which this
      // comparison would show.
      EXPECT_TRUE(same_tree(tree(dir.path()), before)) << r.input << ' ' << r.piece;
    }
  }
}

// The upper end of the allowed range; the refusal of 1000 pieces is tested above.
TEST(Split, CutsIntoAtMostNineHundredNinetyNinePieces) {
  scratch_directory dir;
  const std::string data = random_bytes(999);
  write_file(dir / "f", data);
  const auto before = tree(dir.path());
  const run_result result = run(quarmex, {"-s", "f", "1b"}, {dir.path()});
  // The parentheses matter: they make 999 elements of value 1, where braces would make the two
  // elements 999 and 1.
  EXPECT_EQ(result.out, split_report("f", std::vector<std::size_t>(999, 1)));
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(same_tree(tree(dir.path()),
                        with_pieces(before, "f", data, std::vector<std::size_t>(999, 1))));
}

TEST(Split, StopsAtAPieceThatCannotBeWritten) {
  struct row {
    const char* what;
    std::optional<std::uint64_t> file_size_limit;
    std::string err;
    std::size_t lines_printed;  // pieces announced before the stop
    std::size_t first_piece_size;
  };
  // A directory in the way fails on opening, before f.002 is announced; the full device opens, so
  // f.002 is announced and the write fails. The size limit of 150000 already stops the first
  // piece, which keeps the bytes written until then.
  const row rows[] = {
      {"directory", std::nullopt, "error opening output file: Is a directory\n", 1, 200000},
      {"full device", std::nullopt, "error writing output file: No space left on device\n", 2,
       200000},
      {"file size limit", 150000, "error writing output file: File too large\n", 1, 150000},
  };
  const std::string data = random_bytes(450000);
  for (const row& r : rows) {
    scratch_directory dir;
    write_file(dir / "f", data);
    if (r.what == std::string("directory")) fs::create_directory(dir / "f.002");
    // Writes to /dev/full fail with "No space left on device". The tree records the link by its
    // target, so its entry stays the same.
    if (r.what == std::string("full device")) fs::create_symlink("/dev/full", dir / "f.002");
    // Taken once the obstacle is in place. Only f.001 is added, so a third piece made after the
    // failure would be found.
    auto expected = tree(dir.path());
    expected["f.001"] = data.substr(0, r.first_piece_size);

    const run_result result = run(quarmex, {"-s", "f", "200000b"},
                                  {.directory = dir.path(), .file_size_limit = r.file_size_limit});
    const std::string report = split_report("f", {200000, 200000, 50000});
    std::size_t end = 0;
    // Each round moves end past one more newline, and the extra round is for the heading. With
    // lines_printed 1 the text kept is the heading and the line of f.001.
    for (std::size_t line = 0; line <= r.lines_printed; ++line) end = report.find('\n', end) + 1;
    EXPECT_EQ(result.out, report.substr(0, end)) << r.what;
    EXPECT_EQ(result.err, r.err) << r.what;
    EXPECT_EQ(result.status, 1) << r.what;
    EXPECT_TRUE(same_tree(tree(dir.path()), expected)) << r.what;
  }
}

TEST(Split, NamesPiecesAfterTheBaseNameOfThisBuild) {
  struct row {
    std::string program;
    std::string stem;  // of the pieces
  };
  // A backslash is an ordinary character in a Linux file name, so the input is one file in dir.
  // The console build still drops what precedes it when naming pieces; the plain build keeps it.
  const row rows[] = {{quarmel, "hugefile.bin"}, {quarmex, "sub\\hugefile.bin"}};
  for (const row& r : rows) {
    scratch_directory dir;
    write_file(dir / "sub\\hugefile.bin", "0123456789");
    const run_result result = run(r.program, {"-s", "sub\\hugefile.bin", "6b"}, {dir.path()});
    EXPECT_EQ(result.out, split_report(r.stem, {6, 4}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(dir / (r.stem + ".001")), "012345");
    EXPECT_EQ(read_file(dir / (r.stem + ".002")), "6789");
  }
}

TEST(Split, ShowsLongPieceNamesShortenedAndOverwritesOldPieces) {
  scratch_directory dir;
  const std::string stem = "a_rather_long_name_for_a_file.tar";
  write_file(dir / stem, "0123456789");
  // These 30 bytes are longer than the new piece of 6, so a piece that was not emptied first would
  // keep an old tail.
  write_file(dir / (stem + ".001"), "an older and much longer piece");
  const run_result result = run(quarmex, {"-s", stem, "6b"}, {dir.path()});
  // The heading shows the stem in full. In the lines a name of 37 characters becomes 30: the first
  // 10, three dots and the last 17, which keeps the number visible.
  EXPECT_EQ(result.out, "Splitting " + stem +
                            " into 2 pieces.\n"
                            "a_rather_l...or_a_file.tar.001\t\t\t6 bytes\n"
                            "a_rather_l...or_a_file.tar.002\t\t\t4 bytes\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(dir / (stem + ".001")), "012345");
  EXPECT_EQ(read_file(dir / (stem + ".002")), "6789");
}

}  // namespace
