// Files that change or fail under the program, and the copy path each file system allows.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "run.h"

namespace fs = std::filesystem;

namespace {

// A set drops order and repeats, so a log with many lines for the same call compares equal to one
// line of each kind. A missing file gives an empty set instead of an error, so a run that logged
// nothing shows up as a plain mismatch.
std::set<std::string> lines_of(const fs::path& path) {
  std::set<std::string> lines;
  if (!fs::exists(path)) return lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

// Splits and joins once per refusal and checks two things apart: which kinds of call each run
// made, and that the bytes survive the round trip. The sets must match exactly, so a fallback
// tried without need fails the test just as a missing one does.
TEST(CopyPath, FallsBackWhereTheKernelRefusesAndStillCopiesExactly) {
  struct row {
    std::string refuse;
    std::set<std::string> calls;
  };
  const row rows[] = {
      {"none", {"copy_file_range"}},
      {"copy_file_range", {"copy_file_range refused", "sendfile"}},
      {"copy_file_range,sendfile", {"copy_file_range refused", "sendfile refused", "pread"}},
  };
  // 393233 bytes, cut at 200000, make pieces of 200000 and 193233 bytes. Neither is a multiple of
  // 131072, so both end in a partial block.
  const std::string data = random_bytes(3 * 131072 + 17);
  for (const row& r : rows) {
    scratch_directory dir;
    write_file(dir / "f", data);
    const std::vector<std::string> environment = {"QUARMEL_SHIM_REFUSE=" + r.refuse,
                                                  "QUARMEL_SHIM_LOG=" + (dir / "log").string()};
    const run_result split =
        run(quarmex, {"-s", "f", "200000b"}, {.directory = dir.path(), .environment = environment});
    EXPECT_EQ(split.status, 0) << split.err;
    EXPECT_EQ(lines_of(dir / "log"), r.calls) << "split, refusing " << r.refuse;
    // Both runs log to the same path. Were the split's log left here, its lines could stand in for
    // calls the join never made.
    fs::remove(dir / "log");
    // With the input moved away, the f compared at the end can only be what the join wrote.
    fs::rename(dir / "f", dir / "original");
    const run_result join =
        run(quarmex, {"-j", "f.001"}, {.directory = dir.path(), .environment = environment});
    EXPECT_EQ(join.status, 0) << join.err;
    EXPECT_EQ(lines_of(dir / "log"), r.calls) << "join, refusing " << r.refuse;
    EXPECT_TRUE(same_bytes(read_file(dir / "f"), data)) << r.refuse;
  }
}

// One row for both tests below, which add the name of the file to act on themselves and read
// piece_sizes differently.
struct changed_file {
  const char* what;
  std::vector<std::string> settings;  // for the shim, acting on the file named below
  std::string out;                    // after the lines every run prints
  int status;
  std::vector<std::size_t> piece_sizes;  // split: every piece left; join: taken of each piece
};

// The messages count the last read as a read of 131072 bytes would: 300000 bytes of a
// piece are two such reads and 37856 bytes.
TEST(Split, ReportsAnInputThatChangedOrFailsAndCutsAtTheSizeItHad) {
  const changed_file rows[] = {
      {"shrank",
       {"QUARMEL_SHIM_RESIZE=700000"},
       "f.002\t\t\t400000 bytes\nEOF reached on input and bytes_read=37856\n"
       "f.003\t\t\t200000 bytes\nEOF reached on input and bytes_read=0\n",
       1,
       {400000, 300000, 0}},
      {"shrank to a whole number of reads",
       {"QUARMEL_SHIM_RESIZE=662144"},
       "f.002\t\t\t400000 bytes\nEOF reached on input and bytes_read=0\n"
       "f.003\t\t\t200000 bytes\nEOF reached on input and bytes_read=0\n",
       1,
       {400000, 262144, 0}},
      {"grew",
       {"QUARMEL_SHIM_RESIZE=1200000"},
       "f.002\t\t\t400000 bytes\nf.003\t\t\t200000 bytes\n",
       0,
       {400000, 400000, 200000}},
      {"failed",
       {"QUARMEL_SHIM_EIO_AT=600000"},
       "f.002\t\t\t400000 bytes\nOuch: errno = 5f.003\t\t\t200000 bytes\nOuch: errno = 5",
       1,
       {400000, 200000, 0}},
  };
  // The size before the fault sets the cuts: 400000, 400000 and 200000 bytes. Each fault falls
  // past byte 400000, so the first piece is whole in every row. With the failure at 600000, the
  // second piece keeps 200000 bytes, and the third, which would start at 800000, stays empty.
  const std::string data = random_bytes(1000000);
  for (const changed_file& r : rows) {
    scratch_directory dir;
    write_file(dir / "f", data);
    std::vector<std::string> environment = r.settings;
    environment.push_back("QUARMEL_SHIM_FILE=f");
    const run_result result =
        run(quarmex, {"-s", "f", "400000b"}, {.directory = dir.path(), .environment = environment});
    EXPECT_EQ(result.out, "Splitting f into 3 pieces.\nf.001\t\t\t400000 bytes\n" + r.out)
        << r.what;
    EXPECT_EQ(result.err, "") << r.what;
    EXPECT_EQ(result.status, r.status) << r.what;
    const std::string input = read_file(dir / "f");  // as the shim left it
    std::size_t offset = 0;
    for (std::size_t i = 0; i < r.piece_sizes.size(); ++i) {
      EXPECT_TRUE(same_bytes(read_file(dir / numbered("f", static_cast<int>(i + 1))),
                             input.substr(offset, r.piece_sizes[i])))
          << r.what << " piece " << i + 1;
      // Offsets add up what the pieces hold, not multiples of 400000. In the first row the empty
      // third piece is taken at 700000, exactly the input's end, which substr allows; 800000 would
      // throw.
      offset += r.piece_sizes[i];
    }
    EXPECT_FALSE(fs::exists(dir / "f.004"));
  }
}

// The fault hits the middle piece, so x.003 shows that the join goes on after it. What was read of
// x.002 stays and x.003 follows with no gap: 400000 + 300000 + 400000 bytes in the first row.
TEST(Merge, ReportsAPieceThatChangedOrFailsAndGoesOn) {
  const changed_file rows[] = {
      {"shrank",
       {"QUARMEL_SHIM_RESIZE=300000"},
       "EOF reached and bytes_read=37856\nProcessing file `x.003'...\nDone!\n",
       1,
       {400000, 300000, 400000}},
      {"shrank to a whole number of reads",
       {"QUARMEL_SHIM_RESIZE=262144"},
       "EOF reached and bytes_read=0\nProcessing file `x.003'...\nDone!\n",
       1,
       {400000, 262144, 400000}},
      {"grew",
       {"QUARMEL_SHIM_RESIZE=450000"},
       "Processing file `x.003'...\nDone!\n",
       0,
       {400000, 400000, 400000}},
      {"failed",
       {"QUARMEL_SHIM_EIO_AT=50000"},
       "Ouch: errno = 5Processing file `x.003'...\nDone!\n",
       1,
       {400000, 50000, 400000}},
  };
  for (const changed_file& r : rows) {
    scratch_directory dir;
    std::string expected;
    for (int number = 1; number <= 3; ++number) {
      write_file(dir / numbered("x", number),
                 random_bytes(400000, static_cast<std::uint32_t>(number)));
    }
    std::vector<std::string> environment = r.settings;
    environment.push_back("QUARMEL_SHIM_FILE=x.002");
    const run_result result =
        run(quarmex, {"-j", "x.001"}, {.directory = dir.path(), .environment = environment});
    // The total is 1200000 even where x.002 changes size, so it counts the sizes from before the
    // change.
    EXPECT_EQ(result.out,
              "Creating merged file `x`.\nComplete size: 1200000 in 3 files.\n"
              "Processing file `x.001'...\nProcessing file `x.002'...\n" +
                  r.out)
        << r.what;
    EXPECT_EQ(result.err, "") << r.what;
    EXPECT_EQ(result.status, r.status) << r.what;
    // Built after the run because the shim may have resized x.002. Where it grew to 450000 bytes,
    // only the first 400000 belong in the result.
    for (int number = 1; number <= 3; ++number) {
      expected += read_file(dir / numbered("x", number))
                      .substr(0, r.piece_sizes[static_cast<std::size_t>(number - 1)]);
    }
    EXPECT_TRUE(same_bytes(read_file(dir / "x"), expected)) << r.what;
  }
}

}  // namespace
