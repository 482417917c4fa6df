// How the programs write their output out to its disk as they copy: each window of 8 MiB is
// begun once it is written, the copy waits for the one begun four windows back before it
// goes on, across pieces too, and the sync before the naming comes last. The fault shim records
// every such call; the copy goes through reads and writes of 128 KiB, so that the windows
// fall where the bytes do.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

// The writing out and the syncs of `log`, the fault shim's, in order, each file named by
// the one of `outputs` it is: "begin f.001 0 8388608", "wait ...", "sync f.001".
std::vector<std::string> writing_out_of(const fs::path& log, const fs::path& directory,
                                        const std::vector<std::string>& outputs) {
  std::map<std::string, std::string> names;
  for (const std::string& output : outputs) {
    struct stat status {};
    if (::stat((directory / output).c_str(), &status) != 0) continue;
    names[std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino)] = output;
  }
  std::vector<std::string> calls;
  for (const std::string& line : lines_of_file(log)) {
    std::istringstream words(line);
    std::string call;
    std::string file;
    std::string rest;
    words >> call >> file;
    std::getline(words, rest);
    if (call != "begin" && call != "wait" && (call != "sync" || file == "directory")) continue;
    const auto name = names.find(file);
    std::string shown = call;
    shown += ' ';
    shown += name != names.end() ? name->second : file;
    shown += rest;
    calls.push_back(shown);
  }
  return calls;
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
    std::vector<std::string> outputs;
    std::vector<std::string> calls;  // before the syncs, in order
  };
  const row rows[] = {
      {"a join of 44 MiB: the tail after the last window is the sync's",
       {"-j", "p/g.001"},
       {"g"},
       {"begin g 0 8388608", "begin g 8388608 8388608", "begin g 16777216 8388608",
        "begin g 25165824 8388608", "begin g 33554432 8388608", "wait g 0 8388608",
        // The file's close begins the writing out of the rest, which the sync waits for.
        "begin g 0 0"}},
      {"a split of 44 MiB into pieces of 20 MiB: a piece's tail is a window of its own",
       {"-s", "f", "20M"},
       {"f.001", "f.002", "f.003"},
       {"begin f.001 0 8388608", "begin f.001 8388608 8388608", "begin f.001 0 0",
        // Turned to the next piece, the stream begins the last one's tail.
        "begin f.001 16777216 4194304", "begin f.002 0 8388608", "begin f.002 8388608 8388608",
        "begin f.002 0 0", "begin f.002 16777216 4194304", "wait f.001 0 8388608",
        "begin f.003 0 0"}},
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
    // One piece at a time on any disk, and every byte through reads and writes of 128 KiB.
    const run_result result =
        run(quarmex, r.arguments,
            {.directory = dir / "work",
             .environment = {refusing("copy_file_range,sendfile"), "QUARMEL_SHIM_SYSFS=1",
                             "QUARMEL_SHIM_SYNCS=" + log.string()}});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const std::vector<std::string> calls = writing_out_of(log, dir / "work", r.outputs);
    const auto syncs = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
      return call.starts_with("sync ");
    });
    EXPECT_EQ(std::vector<std::string>(calls.begin(), syncs), r.calls);
    // Each output synced once, after every window, in whatever order they are synced together.
    std::multiset<std::string> synced(syncs, calls.end());
    std::multiset<std::string> each_once;
    for (const std::string& output : r.outputs) each_once.insert("sync " + output);
    EXPECT_EQ(synced, each_once);
    const fs::path made = dir / "work" / r.outputs.front();
    EXPECT_TRUE(same_bytes(read_file(made), data.substr(0, fs::file_size(made))));
  }
}

}  // namespace
