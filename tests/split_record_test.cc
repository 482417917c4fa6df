// What a split tells of itself: the list of pieces begun, also when it is killed with its
// output in a file, and a warning of pieces that an earlier split left behind.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "run.h"

namespace fs = std::filesystem;

namespace {

TEST(SplitRecord, AKilledSplitHasListedThePiecesItBegan) {
  const std::string data = random_bytes(450000);
  for (const std::string& program : both_programs) {
    scratch_directory dir;
    write_file(dir / "f", data);
    auto expected = tree(dir.path());
    // Killed at the first read of the third piece, which exists by then, empty.
    const pid_t split = start(
        program, {"-s", "f", "100000b"},
        {.directory = dir.path(),
         .environment = {"QUARMEL_SHIM_FILE=f", "QUARMEL_SHIM_RAISE=" + std::to_string(SIGKILL),
                         "QUARMEL_SHIM_RAISE_AT=200000"}},
        dir / "log");
    EXPECT_EQ(wait_for(split), 128 + SIGKILL) << program;
    expected["f.001"] = data.substr(0, 100000);
    expected["f.002"] = data.substr(100000, 100000);
    expected["f.003"] = "";
    expected["log"] =
        "Splitting f into 5 pieces.\n"
        "f.001\t\t\t100000 bytes\n"
        "f.002\t\t\t100000 bytes\n"
        "f.003\t\t\t100000 bytes\n";
    EXPECT_TRUE(same_tree(tree(dir.path()), expected)) << program;
  }
}

TEST(SplitRecord, WarnsOfAPieceLeftFromAnEarlierSplit) {
  struct row {
    const char* what;
    std::string input;                     // holding 5000 bytes
    const char* earlier_size;              // of an earlier split of the same input, if any
    std::vector<std::string> left_before;  // other pieces in the current directory
    std::string err;
  };
  const std::string warning =
      "warning: f.004 is left from an earlier split; a join would take it in\n";
  const row rows[] = {
      {"an earlier split into five pieces", "f", "1K", {}, warning},
      {"the input in another directory", "data/f", nullptr, {"f.004"}, warning},
      {"only a piece after a gap, which a join refuses", "f", nullptr, {"f.005"}, ""},
      {"the next piece beside the input, not here", "data/f", nullptr, {}, ""},
  };
  const std::string data = random_bytes(5000);
  for (const std::string& program : both_programs) {
    for (const row& r : rows) {
      scratch_directory dir;
      fs::create_directory(dir / "data");
      write_file(dir / r.input, data);
      write_file(dir / "data/f.004", "beside the input");
      for (const std::string& piece : r.left_before) write_file(dir / piece, "old " + piece);
      if (r.earlier_size != nullptr) {
        ASSERT_EQ(run(program, {"-s", r.input, r.earlier_size}, {.directory = dir.path()}).status,
                  0);
      }
      auto expected = tree(dir.path());
      expected["f.001"] = data.substr(0, 2048);
      expected["f.002"] = data.substr(2048, 2048);
      expected["f.003"] = data.substr(4096);

      const run_result result = run(program, {"-s", r.input, "2K"}, {.directory = dir.path()});
      EXPECT_EQ(result.out,
                "Splitting f into 3 pieces.\n"
                "f.001\t\t\t2048 bytes\n"
                "f.002\t\t\t2048 bytes\n"
                "f.003\t\t\t904 bytes\n")
          << r.what;
      EXPECT_EQ(result.err, r.err) << r.what;
      EXPECT_EQ(result.status, 0) << r.what << ": the split did what was asked";
      EXPECT_TRUE(same_tree(tree(dir.path()), expected)) << r.what;
    }
  }
}

}  // namespace
