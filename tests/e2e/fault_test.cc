// Files that change or fail under the program, and the copy path each file system allows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "platform_config.h"
#include "support/run.h"

namespace fs = std::filesystem;

namespace {

// The lines of a file, each once.
std::set<std::string> lines_of(const fs::path& path) {
  // A set drops repeats and order, so the tests below check which kinds of call were logged, not
  // how often or in which sequence.
  const std::vector<std::string> lines = lines_of_file(path);
  return {lines.begin(), lines.end()};
}

// The in-kernel calls the programs were built with, in the order they try them.
std::string kernel_calls_of_this_build() {
  // Both macros are used as values here, so they must be defined even where the call is absent, as
  // 0. The result is looked up as a key in the test below, so its spelling, with a comma and no
  // space, must match the keys there.
  std::string calls = QUARMEL_HAVE_COPY_FILE_RANGE ? "copy_file_range" : "";
  if (QUARMEL_HAVE_SENDFILE) calls += calls.empty() ? "sendfile" : ",sendfile";
  return calls;
}

// Refuses the in-kernel calls one after another and checks that the next one in line takes over,
// down to pread, for a split and for the join of its pieces.
TEST(CopyPath, FallsBackWhereTheKernelRefusesAndStillCopiesExactly) {
  struct row {
    // The calls the shim is to refuse, separated by commas, or none.
    std::string refuse;
    // The distinct lines the log must hold afterwards: a refused call leaves its own line, and the
    // call that did the work follows as another.
    std::set<std::string> calls;
  };
  // A call the build does not have is never made, so never refused either.
  const std::map<std::string, std::vector<row>> rows_by_build = {
      {"copy_file_range,sendfile",
       {{"none", {"copy_file_range"}},
        {"copy_file_range", {"copy_file_range refused", "sendfile"}},
        {"copy_file_range,sendfile", {"copy_file_range refused", "sendfile refused", "pread"}}}},
      {"copy_file_range",
       {{"none", {"copy_file_range"}}, {"copy_file_range", {"copy_file_range refused", "pread"}}}},
      {"sendfile", {{"none", {"sendfile"}}, {"sendfile", {"sendfile refused", "pread"}}}},
      {"", {{"none", {"pread"}}, {"copy_file_range,sendfile", {"pread"}}}},
  };
  // 393233 bytes: the 17 keep the length off a multiple of 131072, and the split at 200000 gives
  // pieces of 200000 and 193233 bytes.
  const std::string data = random_bytes(3 * 131072 + 17);
  // at() throws for a combination of calls without rows, so such a build fails here instead of
  // passing with nothing checked.
  for (const row& r : rows_by_build.at(kernel_calls_of_this_build())) {
    scratch_directory dir;
    write_file(dir / "f", data);
    // Where the programs would read and write from the start, the file system looks like
    // one whose kernel copy they keep.
    const std::vector<std::string> environment = {"QUARMEL_SHIM_REFUSE=" + r.refuse,
                                                  "QUARMEL_SHIM_OWN_COPY=1",
                                                  "QUARMEL_SHIM_LOG=" + (dir / "log").string()};
    const run_result split =
        run(quarmex, {"-s", "f", "200000b"}, {.directory = dir.path(), .environment = environment});
    EXPECT_EQ(split.status, 0) << split.err;
    EXPECT_EQ(lines_of(dir / "log"), r.calls) << "split, refusing " << r.refuse;
    // With the log gone, what is read after the join can hold no line of the split.
    fs::remove(dir / "log");
    // The join writes its result as f, so the input moves away first; otherwise the last
    // comparison could be satisfied by the untouched original.
    fs::rename(dir / "f", dir / "original");
    const run_result join =
        run(quarmex, {"-j", "f.001"}, {.directory = dir.path(), .environment = environment});
    EXPECT_EQ(join.status, 0) << join.err;
    EXPECT_EQ(lines_of(dir / "log"), r.calls) << "join, refusing " << r.refuse;
    EXPECT_TRUE(same_bytes(read_file(dir / "f"), data)) << r.refuse;
  }
}

// Unlike the test above, nothing is refused and QUARMEL_SHIM_OWN_COPY is not set, so the log shows
// which call the program picks by itself for the file system it works on.
TEST(CopyPath, ReadsAndWritesWhereTheKernelCopyIsOnlyACopy) {
  // With no refusal only the first call in the order of trying should appear, so sendfile is
  // expected only in a build without copy_file_range.
  const std::string first_kernel_call = QUARMEL_HAVE_COPY_FILE_RANGE ? "copy_file_range"
                                        : QUARMEL_HAVE_SENDFILE      ? "sendfile"
                                                                     : "pread";
  const std::string data = random_bytes(3 * 131072 + 17);
  for (const bool on_shm : {true, false}) {
    scratch_directory scratch;
    // mkdtemp writes the name it made over the six X, so the template must be writable and is made
    // anew in each round.
    std::string shm_name = "/dev/shm/quarmel-copy-XXXXXX";
    // A system where no directory can be made under /dev/shm skips this round; the scratch
    // directory is still tested.
    if (on_shm && ::mkdtemp(shm_name.data()) == nullptr) continue;
    const fs::path dir = on_shm ? fs::path(shm_name) : scratch.path();
    write_file(dir / "f", data);
    // The expectation follows the file system found at run time, so the test holds whether or not
    // the directory's file system is one where the program reads and writes.
    const std::set<std::string> calls = {reads_and_writes_in(dir) ? "pread" : first_kernel_call};
    const std::vector<std::string> environment = {"QUARMEL_SHIM_LOG=" + (dir / "log").string()};
    const run_result split =
        run(quarmex, {"-s", "f", "200000b"}, {.directory = dir, .environment = environment});
    EXPECT_EQ(split.status, 0) << split.err;
    EXPECT_EQ(lines_of(dir / "log"), calls) << "split in " << dir;
    fs::remove(dir / "log");
    fs::rename(dir / "f", dir / "original");
    const run_result join =
        run(quarmex, {"-j", "f.001"}, {.directory = dir, .environment = environment});
    EXPECT_EQ(join.status, 0) << join.err;
    EXPECT_EQ(lines_of(dir / "log"), calls) << "join in " << dir;
    EXPECT_TRUE(same_bytes(read_file(dir / "f"), data)) << dir;
    // No scratch_directory owns this one, so it is removed by hand. The checks above are EXPECT,
    // not ASSERT, so a failed one does not return before this line.
    if (on_shm) fs::remove_all(dir);
  }
}

// One way a file changes or fails during a run, shared by the split and the join tests below,
// which add the name of the file to the settings.
struct changed_file {
  const char* what;
  std::vector<std::string> settings;  // for the shim, acting on the file named below
  std::string out;                    // after the lines every run prints
  int status;
  std::vector<std::size_t> piece_sizes;  // split: every piece left; join: taken of each piece
};

// The messages count the last read as a read of 131072 bytes would: 300000 bytes of a
// piece are two such reads and 37856 bytes.
TEST(SplitOnEveryCopyPath, ReportsAnInputThatChangedOrFailsAndCutsAtTheSizeItHad) {
  // The pieces are planned from 1000000 bytes as 400000, 400000 and 200000. Cut to 700000, the
  // input leaves 300000 for the second and none for the third; cut to 662144, it leaves 262144,
  // exactly two reads of 131072, so the last read counts 0. Bytes beyond the planned size are not
  // copied. The errno message ends without a newline, so the next piece's line runs on from it.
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
    const std::vector<std::string> pieces = {"f.001", "f.002", "f.003"};
    std::size_t offset = 0;
    for (std::size_t i = 0; i < r.piece_sizes.size(); ++i) {
      // The offset advances by what each piece really got. After a shrink the third piece starts
      // exactly at the input's new end, 700000 in the first row, where substr still gives an empty
      // string; an offset past the end would throw.
      EXPECT_TRUE(same_bytes(read_file(dir / pieces.at(i)), input.substr(offset, r.piece_sizes[i])))
          << r.what << " piece " << i + 1;
      offset += r.piece_sizes[i];
    }
    // An input grown to 1200000 bytes would still make three pieces of 400000, so growth shows in
    // the size of f.003, not here; this rules out an extra piece in any row.
    EXPECT_FALSE(fs::exists(dir / "f.004"));
  }
}

// A fault in the middle piece makes the status 1 but does not stop the join: x.003 is still added
// right after the bytes that could be read, and the merged file stays.
TEST(MergeOnEveryCopyPath, ReportsAPieceThatChangedOrFailsAndGoesOn) {
  // The complete size is still reported as 1200000 in these rows, so a piece is held to the 400000
  // bytes it was counted with: at 300000 the last read gives 300000 - 2 * 131072 = 37856, and at
  // 450000 the extra 50000 are left out.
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
    const std::string pieces[] = {"x.001", "x.002", "x.003"};
    // Each piece gets its own seed, so that pieces swapped or taken twice would not compare equal.
    for (std::uint32_t seed = 1; const std::string& piece : pieces) {
      write_file(dir / piece, random_bytes(400000, seed++));
    }
    std::vector<std::string> environment = r.settings;
    environment.push_back("QUARMEL_SHIM_FILE=x.002");
    const run_result result =
        run(quarmex, {"-j", "x.001"}, {.directory = dir.path(), .environment = environment});
    EXPECT_EQ(result.out,
              "Creating merged file `x`.\nComplete size: 1200000 in 3 files.\n"
              "Processing file `x.001'...\nProcessing file `x.002'...\n" +
                  r.out)
        << r.what;
    EXPECT_EQ(result.err, "") << r.what;
    EXPECT_EQ(result.status, r.status) << r.what;
    std::string expected;
    for (std::size_t i = 0; i < 3; ++i) {
      // The pieces are read after the run, as the shim left them, so a grown x.002 has to be cut
      // back to the part the join should have taken.
      expected += read_file(dir / pieces[i]).substr(0, r.piece_sizes[i]);
    }
    EXPECT_TRUE(same_bytes(read_file(dir / "x"), expected)) << r.what;
  }
}

// Short writes and an empty first copy must be overcome without a trace, while a failed write,
// close or open must end the join with a message and no merged file.
TEST(MergeOnEveryCopyPath, ReportsFaultsOfTheOutputAndOfThePieces) {
  const std::string summary = "Creating merged file `x`.\nComplete size: 600003 in 3 files.\n";
  const std::string all_pieces = summary +
                                 "Processing file `x.001'...\nProcessing file `x.002'...\n"
                                 "Processing file `x.003'...\n";
  struct row {
    const char* what;
    std::vector<std::string> settings;
    std::string out;
    std::string err;
    int status;  // on 0 the merged file must hold the pieces, otherwise nothing may be left
  };
  // The output shows how far a run came: a full disk stops it in the first piece, a piece that
  // cannot be opened is named before the error, and a failed close comes after the third piece, in
  // place of Done!.
  const row rows[] = {
      {"short and interrupted writes", {"QUARMEL_SHIM_WRITE=short"}, all_pieces + "Done!\n", "", 0},
      {"copy_file_range gives 0 at first",
       {"QUARMEL_SHIM_EMPTY_FIRST_COPY=1"},
       all_pieces + "Done!\n",
       "",
       0},
      {"no space left",
       {"QUARMEL_SHIM_WRITE=nospace"},
       summary + "Processing file `x.001'...\n",
       "error writing output file: No space left on device\n",
       1},
      {"the merged file cannot be closed",
       {"QUARMEL_SHIM_CLOSE_FAILS=*"},
       all_pieces,
       "error writing output file: Input/output error\n",
       1},
      {"a piece that cannot be opened",
       {"QUARMEL_SHIM_FILE=x.002", "QUARMEL_SHIM_OPEN_FAILS=1"},
       summary + "Processing file `x.001'...\nProcessing file `x.002'...\n",
       "Unable to open input file: Permission denied\n",
       1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scratch_directory dir;
    // 300000 + 300000 + 3 bytes make the 600003 of the summary.
    const std::string data = random_bytes(300000, 1) + random_bytes(300000, 2) + "end";
    write_file(dir / "x.001", data.substr(0, 300000));
    write_file(dir / "x.002", data.substr(300000, 300000));
    write_file(dir / "x.003", "end");
    // Taken before the run, so a failed join must leave the three pieces unchanged and no x, not
    // even a partial one; only a successful one may add x.
    auto expected = tree(dir.path());
    if (r.status == 0) expected["x"] = data;
    const run_result result =
        run(quarmex, {"-j", "x.001"}, {.directory = dir.path(), .environment = r.settings});
    EXPECT_EQ(result.out, r.out);
    EXPECT_EQ(result.err, r.err);
    EXPECT_EQ(result.status, r.status);
    EXPECT_TRUE(same_tree(tree(dir.path()), expected));
  }
}

}  // namespace
