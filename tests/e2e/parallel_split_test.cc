// The split that writes pieces in parallel, end to end: on tmpfs with pieces of 1 MiB
// the system's own facts make it write in parallel, and what it prints and leaves is what one
// stream prints and leaves. The fault shim tells which thread copied ("first" or "other").
#include "support/parallel_split.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>

#include "support/files.h"
#include "support/run.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t mib = 1 << 20;
// Five pieces: four of 1 MiB and one of 1000 bytes.
constexpr std::size_t input_size = 4 * mib + 1000;

const std::string announce = "Splitting f into 5 pieces.\n";

// The line of each piece, as one stream lists them.
std::string line_of(int number) {
  return "f.00" + std::to_string(number) + "\t\t\t" + (number < 5 ? "1048576" : "1000") +
         " bytes\n";
}

std::string lines_up_to(int last) {
  std::string lines = announce;
  for (int number = 1; number <= last; ++number) lines += line_of(number);
  return lines;
}

// A scratch directory on /dev/shm, where the split writes in parallel; why not, when it cannot.
class ParallelSplitOnEveryCopyPath : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::optional<std::string> why = why_no_parallel_split_on_shm()) GTEST_SKIP() << *why;
    std::string name = "/dev/shm/quarmel-parallel-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) GTEST_SKIP() << "no directory on /dev/shm";
    dir_ = name;
    write_file(dir_ / "f", data_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs quarmex -s f 1M there with the shim's `settings`, noting which threads copied.
  run_result split(std::vector<std::string> settings = {}) {
    settings.push_back("QUARMEL_SHIM_THREADS=" + (dir_ / "threads").string());
    run_result result =
        run(quarmex, {"-s", "f", "1M"}, {.directory = dir_, .environment = settings});
    const std::vector<std::string> threads = lines_of_file(dir_ / "threads");
    threads_ = std::set<std::string>(threads.begin(), threads.end());
    fs::remove(dir_ / "threads");
    return result;
  }

  // Piece `number` as the input `whole` gives it, of `size` bytes.
  static std::string piece_of(const std::string& whole, int number, std::size_t size) {
    return whole.substr(std::min(whole.size(), static_cast<std::size_t>(number - 1) * mib), size);
  }

  fs::path dir_;
  const std::string data_ = random_bytes(input_size);
  std::set<std::string> threads_;  // which threads made copy calls
};

TEST_F(ParallelSplitOnEveryCopyPath, CutsAndListsAsOneStreamDoes) {
  struct row {
    const char* what;
    void (*set_up)(const fs::path& dir);
    std::string err;
    std::set<std::string> threads;
  };
  const row rows[] = {
      {"a fresh directory", [](const fs::path&) {}, "", {"other"}},
      {"over the pieces of an earlier split into more",
       [](const fs::path& dir) {
         for (int number = 1; number <= 6; ++number) {
           write_file(dir / ("f.00" + std::to_string(number)), "an earlier split's piece");
         }
       },
       "note: removed f.006, left from an earlier split\n",
       {"other"}},
      // Written beside the file the link leads to, and named over it at the end.
      {"a link under the third piece's name",
       [](const fs::path& dir) {
         write_file(dir / "target", "the user's file");
         fs::create_symlink("target", dir / "f.003");
       },
       "",
       {"other"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    r.set_up(dir_);
    auto expected = tree(dir_);
    for (int number = 1; number <= 5; ++number) {
      expected["f.00" + std::to_string(number)] = piece_of(data_, number, mib);
    }
    expected.erase("f.006");
    if (expected.contains("target")) {
      expected["f.003"] = "-> target";
      expected["target"] = piece_of(data_, 3, mib);
    }
    const run_result result = split();
    EXPECT_EQ(result.out, lines_up_to(5));
    EXPECT_EQ(result.err, r.err);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(same_tree(tree(dir_), expected));
    EXPECT_EQ(threads_, r.threads);
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename() != "f") fs::remove(entry.path());
    }
  }
}

// Memory keeps nothing to sync: no sync is made, so one that would fail fails nothing.
TEST_F(ParallelSplitOnEveryCopyPath, SyncsNothingOnMemory) {
  const run_result result = split({"QUARMEL_SHIM_SYNC_FAILS=*"});
  EXPECT_EQ(result.out, lines_up_to(5));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  auto expected = tree(dir_);
  EXPECT_EQ(expected.size(), 6U);
  for (int number = 1; number <= 5; ++number) {
    EXPECT_EQ(expected["f.00" + std::to_string(number)], piece_of(data_, number, mib));
  }
}

// The first failure stops the split: its message, and no piece named, an earlier set kept
// as it was. Which of the later pieces were begun, and so listed, depends on how far the
// split got meanwhile; their lines follow the ones before, in order.
TEST_F(ParallelSplitOnEveryCopyPath, AFailedPieceStopsItAndNamesNothing) {
  struct row {
    const char* what;
    std::vector<std::string> settings;
    void (*set_up)(const fs::path& dir);
    std::string err;
    int failed;   // the piece that failed
    bool listed;  // whether the failed piece's line was printed
  };
  const auto nothing = [](const fs::path&) {};
  const auto old_set = [](const fs::path& dir) {
    for (int number = 1; number <= 5; ++number) {
      write_file(dir / ("f.00" + std::to_string(number)), "an earlier split's piece");
    }
  };
  const row rows[] = {
      {"no space for the first piece",
       {"QUARMEL_SHIM_WRITE=nospace", "QUARMEL_SHIM_WRITE_TO=#1"},
       nothing,
       "error writing output file: No space left on device\n",
       1,
       true},
      {"no space for the third piece",
       {"QUARMEL_SHIM_WRITE=nospace", "QUARMEL_SHIM_WRITE_TO=#3"},
       nothing,
       "error writing output file: No space left on device\n",
       3,
       true},
      {"no space for the last piece, over an old set",
       {"QUARMEL_SHIM_WRITE=nospace", "QUARMEL_SHIM_WRITE_TO=#5"},
       old_set,
       "error writing output file: No space left on device\n",
       5,
       true},
      {"the third piece's close fails",
       {"QUARMEL_SHIM_CLOSE_FAILS=#3"},
       nothing,
       "error writing output file: Input/output error\n",
       3,
       true},
      {"a directory under the third piece's name",
       {},
       [](const fs::path& dir) { fs::create_directory(dir / "f.003"); },
       "error opening output file: Is a directory\n",
       3,
       false},
      // One error, the first in piece order, though the later piece is refused first.
      {"no space for the second piece, a directory under the fourth's name",
       {"QUARMEL_SHIM_WRITE=nospace", "QUARMEL_SHIM_WRITE_TO=#2"},
       [](const fs::path& dir) { fs::create_directory(dir / "f.004"); },
       "error writing output file: No space left on device\n",
       2,
       true},
  };
  for (const bool unnamed : {true, false}) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.what) + (unnamed ? "" : ", under hidden names"));
      r.set_up(dir_);
      const auto expected = tree(dir_);
      std::vector<std::string> settings = r.settings;
      if (!unnamed) settings.push_back(refusing("tmpfile"));
      const run_result result = split(settings);
      const std::string listed_at_least = lines_up_to(r.listed ? r.failed : r.failed - 1);
      const int most_listed = r.err.starts_with("error opening") ? r.failed - 1 : 5;
      const std::string listed_at_most = lines_up_to(most_listed);
      EXPECT_TRUE(result.out.starts_with(listed_at_least) && listed_at_most.starts_with(result.out))
          << result.out;
      EXPECT_EQ(result.err, r.err);
      EXPECT_EQ(result.status, 1);
      EXPECT_TRUE(same_tree(tree(dir_), expected));
      EXPECT_TRUE(threads_.contains("other"));
      for (const auto& entry : fs::directory_iterator(dir_)) {
        if (entry.path().filename() != "f") fs::remove_all(entry.path());
      }
    }
  }
}

// An input that ends before its size: the pieces and messages of one stream, the short
// piece's message before the next piece's line, and every later piece ending at once.
// The shim cuts the input at its first read or seek, which the split's look at where it
// ends makes before the second piece is begun.
TEST_F(ParallelSplitOnEveryCopyPath, AShortInputGivesThePiecesAndMessagesOfOneStream) {
  struct row {
    const char* what;
    std::size_t size_now;
    std::string out;  // after the first piece's line
    int status;
  };
  const std::string at_end = "EOF reached on input and bytes_read=0\n";
  const row rows[] = {
      {"shrank into the second piece", mib + mib / 2 + 1000,
       line_of(2) + "EOF reached on input and bytes_read=1000\n" + line_of(3) + at_end +
           line_of(4) + at_end + line_of(5) + at_end,
       1},
      {"shrank to a whole number of reads", mib + std::size_t{2} * 131072,
       line_of(2) + at_end + line_of(3) + at_end + line_of(4) + at_end + line_of(5) + at_end, 1},
      {"shrank into the first piece", 500000,
       "EOF reached on input and bytes_read=106784\n" + line_of(2) + at_end + line_of(3) + at_end +
           line_of(4) + at_end + line_of(5) + at_end,
       1},
      {"grew", 6 * mib, line_of(2) + line_of(3) + line_of(4) + line_of(5), 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    write_file(dir_ / "f", data_);
    const run_result result =
        split({"QUARMEL_SHIM_FILE=f", "QUARMEL_SHIM_RESIZE=" + std::to_string(r.size_now)});
    EXPECT_EQ(result.out, announce + line_of(1) + r.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, r.status);
    const std::string input = read_file(dir_ / "f");  // as the shim left it
    std::map<std::string, std::string> expected = {{"f", input}};
    for (int number = 1; number <= 5; ++number) {
      expected["f.00" + std::to_string(number)] = piece_of(input, number, number < 5 ? mib : 1000);
    }
    EXPECT_TRUE(same_tree(tree(dir_), expected));
    EXPECT_TRUE(threads_.contains("other"));
    for (int number = 1; number <= 5; ++number)
      fs::remove(dir_ / ("f.00" + std::to_string(number)));
  }
}

// A signal that ends the split names nothing, and leaves no hidden file either.
TEST_F(ParallelSplitOnEveryCopyPath, ASignalLeavesNoPiece) {
  for (const bool unnamed : {true, false}) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
      const std::string what =
          std::string(strsignal(signal_number)) + (unnamed ? "" : ", hidden names");
      std::vector<std::string> environment = {"QUARMEL_SHIM_FILE=f",
                                              "QUARMEL_SHIM_RAISE=" + std::to_string(signal_number),
                                              "QUARMEL_SHIM_RAISE_AT=" + std::to_string(2 * mib)};
      if (!unnamed) environment.push_back(refusing("tmpfile"));
      const pid_t process = start(quarmex, {"-s", "f", "1M"},
                                  {.directory = dir_, .environment = environment}, dir_ / "log");
      EXPECT_EQ(wait_for(process), 128 + signal_number) << what;
      const std::string log = read_file(dir_ / "log");
      EXPECT_TRUE(log.starts_with(lines_up_to(3)) && lines_up_to(5).starts_with(log))
          << what << ": " << log;
      EXPECT_TRUE(same_tree(tree(dir_), {{"f", data_}, {"log", log}})) << what;
      fs::remove(dir_ / "log");
    }
  }
}

// A low limit of open files makes the split wait for its pieces and set them aside, never
// fail.
TEST_F(ParallelSplitOnEveryCopyPath, ALowLimitOfOpenFilesStillGivesTheWholeSet) {
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "under hidden names");
    const std::string input = random_bytes(30 * mib + 1000);
    write_file(dir_ / "f", input);
    // Following it takes a descriptor too.
    write_file(dir_ / "target", "the user's file");
    fs::create_symlink("target", dir_ / "f.020");
    std::vector<std::string> settings = {"QUARMEL_SHIM_THREADS=" + (dir_ / "threads").string()};
    if (!unnamed) settings.push_back(refusing("tmpfile"));
    const run_result result =
        run(quarmex, {"-s", "f", "1M"},
            {.directory = dir_,
             .environment = settings,
             .open_file_limit = std::pair<std::uint64_t, std::uint64_t>{10, 10}});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    fs::remove(dir_ / "threads");
    std::map<std::string, std::string> expected = {{"f", input}};
    for (int number = 1; number <= 31; ++number) {
      const std::string digits = std::to_string(number);
      expected["f." + std::string(3 - digits.size(), '0') + digits] =
          input.substr(static_cast<std::size_t>(number - 1) * mib, mib);
    }
    expected["target"] = expected["f.020"];
    expected["f.020"] = "-> target";
    EXPECT_TRUE(same_tree(tree(dir_), expected));
    for (const auto& [name, contents] : expected) {
      if (name != "f") fs::remove(dir_ / name);
    }
  }
  write_file(dir_ / "f", data_);
}

}  // namespace
