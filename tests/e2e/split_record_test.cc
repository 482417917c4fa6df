// What a split and a join tell of themselves: the list of pieces begun, also when they are
// killed with their output in a file, and a warning of pieces that an earlier split left behind.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "platform_config.h"
#include "support/run.h"

namespace fs = std::filesystem;

namespace {

TEST(SplitRecordOnEveryCopyPath, AKilledSplitOrJoinHasListedThePiecesItBegan) {
  struct row {
    std::string program;
    std::vector<std::string> arguments;
    int signal_number;  // raised at the first read of the third piece, or of f.003
    std::string log;
  };
  const std::string split_log =
      "Splitting f into 5 pieces.\n"
      "f.001\t\t\t100000 bytes\n"
      "f.002\t\t\t100000 bytes\n"
      "f.003\t\t\t100000 bytes\n";
  const std::string join_summary = "Creating merged file `f`.\nComplete size: 300000 in 3 files.\n";
  // A join's temporary name, where the build has no unnamed files, goes on SIGTERM.
  const row rows[] = {
      {quarmel, {"-s", "f", "100000b"}, SIGKILL, split_log},
      {quarmex, {"-s", "f", "100000b"}, SIGKILL, split_log},
      {quarmel, {"-j", "f.001"}, SIGTERM, join_summary + "\n"},
      {quarmex,
       {"-j", "f.001"},
       SIGTERM,
       join_summary + "Processing file `f.001'...\nProcessing file `f.002'...\n"
                      "Processing file `f.003'...\n"},
  };
  const std::string data = random_bytes(450000);
  for (const row& r : rows) {
    const std::string what = r.program + " " + r.arguments[0];
    scratch_directory dir;
    const bool join = r.arguments[0] == "-j";
    if (join) {
      for (int number = 1; number <= 3; ++number) {
        write_file(dir / ("f.00" + std::to_string(number)),
                   data.substr(static_cast<std::size_t>(number - 1) * 100000, 100000));
      }
    } else {
      write_file(dir / "f", data);
    }
    auto expected = tree(dir.path());
    const pid_t process =
        start(r.program, r.arguments,
              {.directory = dir.path(),
               .environment = {join ? "QUARMEL_SHIM_FILE=f.003" : "QUARMEL_SHIM_FILE=f",
                               "QUARMEL_SHIM_RAISE=" + std::to_string(r.signal_number),
                               join ? "QUARMEL_SHIM_RAISE_AT=0" : "QUARMEL_SHIM_RAISE_AT=200000"}},
              dir / "log");
    EXPECT_EQ(wait_for(process), 128 + r.signal_number) << what;
    expected["log"] = r.log;
    // A killed split names no piece. Where the system has no unnamed files, the pieces it
    // wrote stay under hidden names, the one it was writing short.
    std::map<std::string, std::string> left = tree(dir.path());
    std::erase_if(left, [&](const auto& entry) {
      return !join && !QUARMEL_HAVE_O_TMPFILE && entry.first.starts_with(".quarmel-piece-");
    });
    EXPECT_TRUE(same_tree(left, expected)) << what;
  }
}

// A new set replaces the whole of an earlier one: the pieces past its last that a join
// would take in go with the naming, and only those.
TEST(SplitRecord, TakesAwayThePiecesLeftFromAnEarlierSplit) {
  struct row {
    const char* what;
    std::string input;                     // holding 5000 bytes
    const char* earlier_size;              // of an earlier split of the same input, if any
    std::vector<std::string> left_before;  // other pieces in the current directory
    std::string err;
    std::vector<std::string> removed;
  };
  const row rows[] = {
      {"an earlier split into five pieces",
       "f",
       "1K",
       {},
       "note: removed f.004 to f.005, left from an earlier split\n",
       {"f.004", "f.005"}},
      {"the input in another directory",
       "data/f",
       nullptr,
       {"f.004"},
       "note: removed f.004, left from an earlier split\n",
       {"f.004"}},
      {"up to a gap, which a join stops at",
       "f",
       nullptr,
       {"f.004", "f.006"},
       "note: removed f.004, left from an earlier split\n",
       {"f.004"}},
      {"only a piece after a gap, which a join refuses", "f", nullptr, {"f.005"}, "", {}},
      {"the next piece beside the input, not here", "data/f", nullptr, {}, "", {}},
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
      for (const std::string& name : r.removed) expected.erase(name);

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
