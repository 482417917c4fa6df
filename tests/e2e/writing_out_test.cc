// How the programs write their output out to its disk as they copy: each window of 8 MiB is
// begun once it is written, the copy waits for the one begun four windows back before it
// goes on, across pieces too, and the sync before the naming comes last. The fault shim records
// every such call on the files the programs make; the copy goes through reads and writes of
// 128 KiB, so that the windows fall where the bytes do.
#include <gtest/gtest.h>
#include <sys/vfs.h>

#include <filesystem>

#include "platform_config.h"
#include "support/run.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t mib = 1048576;

// Whether `path` lies in memory, where nothing is written out.
bool lies_in_memory(const fs::path& path) {
  struct statfs file_system {};
  constexpr long tmpfs = 0x01021994;
  constexpr long ramfs = static_cast<long>(0x858458f6);
  return ::statfs(path.c_str(), &file_system) == 0 &&
         (file_system.f_type == tmpfs || file_system.f_type == ramfs);
}

TEST(WritingOut, WaitsForTheWindowFourBackAndSyncsAfterTheLast) {
  scratch_directory dir;
  if (!QUARMEL_HAVE_SYNC_FILE_RANGE) GTEST_SKIP() << "built without sync_file_range";
  if (lies_in_memory(dir.path())) {
    GTEST_SKIP() << "the scratch directory lies in memory, where nothing is written out";
  }
  struct row {
    const char* what;
    std::vector<std::string> arguments;
    std::vector<std::string> calls;  // "#n" is the n-th file the program made
  };
  const row rows[] = {
      {"a join of 44 MiB: the tail after the last window is the sync's",
       {"-j", "p/g.001"},
       {"begin #1 0 8388608", "begin #1 8388608 8388608", "begin #1 16777216 8388608",
        "begin #1 25165824 8388608", "begin #1 33554432 8388608", "wait #1 0 8388608",
        // The file's close begins the writing out of the rest, which the sync waits for.
        "begin #1 0 0", "sync #1"}},
      {"a split of 44 MiB into pieces of 20 MiB: a piece's tail is a window of its own",
       {"-s", "f", "20M"},
       {"begin #1 0 8388608", "begin #1 8388608 8388608", "begin #1 0 0",
        // Turned to the next piece, the stream begins the last one's tail.
        "begin #1 16777216 4194304", "begin #2 0 8388608", "begin #2 8388608 8388608",
        "begin #2 0 0", "begin #2 16777216 4194304", "wait #1 0 8388608", "begin #3 0 0", "sync #1",
        "sync #2", "sync #3"}},
  };
  const std::string data = random_bytes(44 * mib);
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove_all(dir / "work");
    fs::create_directories(dir / "work" / "p");
    write_file(dir / "work" / "f", data);
    cut_with_coreutils(dir / "work" / "p", "g", data, 11 * mib);
    const fs::path log = dir / "calls";
    fs::remove(log);
    const run_result result = run(quarmex, r.arguments,
                                  {.directory = dir / "work",
                                   .environment = {refusing("copy_file_range,sendfile"),
                                                   "QUARMEL_SHIM_SYNCS=" + log.string()}});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(lines_of_file(log), r.calls);
    const fs::path made = dir / "work" / (r.arguments[0] == "-j" ? "g" : "f.001");
    EXPECT_TRUE(same_bytes(read_file(made), data.substr(0, fs::file_size(made))));
  }
}

}  // namespace
