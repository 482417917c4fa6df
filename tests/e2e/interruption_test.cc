// Interrupted work end to end: a join stopped by a signal leaves nothing and keeps the old
// file, and a stopped split names no piece and keeps an old set.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform_config.h"
#include "support/blocked_run.h"
#include "support/parallel_split.h"
#include "support/run.h"

namespace fs = std::filesystem;

namespace {

// A directory of its own on /dev/shm, removed with what it holds.
class memory_directory {
 public:
  memory_directory() {
    std::string name = "/dev/shm/quarmel-test-XXXXXX";
    if (::mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~memory_directory() {
    if (!path_.empty()) fs::remove_all(path_);
  }
  memory_directory(const memory_directory&) = delete;
  memory_directory& operator=(const memory_directory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The processor time thread `thread` of process `process` has used, in seconds.
double thread_cpu_seconds(pid_t process, pid_t thread) {
  std::ifstream stat("/proc/" + std::to_string(process) + "/task/" + std::to_string(thread) +
                     "/stat");
  std::string line;
  std::getline(stat, line);
  // The fields after the command's name, which is in parentheses: utime and stime are the
  // 12th and 13th of them.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int index = 1; index <= 13 && fields >> field; ++index) {
    if (index >= 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Every signal that ends the process and that the programs catch to remove what they
// were writing, as this system has them.
std::vector<int> caught_ending_signals() {
  std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGPIPE, SIGUSR1,
                              SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL};
#ifdef SIGSTKFLT
  signals.push_back(SIGSTKFLT);
#endif
#if defined(SIGPWR) && defined(__linux__)
  signals.push_back(SIGPWR);
#endif
  signals.push_back(SIGRTMIN);
  signals.push_back(SIGRTMIN + 1);
  signals.push_back(SIGRTMAX);
  return signals;
}

TEST(InterruptionOnEveryCopyPath, AJoinStoppedBySignalLeavesNothingAndKeepsTheOldFile) {
  struct row {
    const char* option;
    int signal_number;
    bool unnamed;  // the file system has unnamed files
  };
  std::vector<row> rows;
  for (const char* option : {"-j", "-J"}) {
    // An unnamed file goes with the process, however it ends; a build without them has
    // only temporary names.
    for (const int signal_number : {SIGINT, SIGPIPE, SIGUSR1, SIGALRM, SIGKILL}) {
      if (QUARMEL_HAVE_O_TMPFILE) rows.push_back({option, signal_number, true});
    }
    // A temporary name is removed on the signals that can be caught.
    for (const int signal_number : caught_ending_signals()) {
      rows.push_back({option, signal_number, false});
    }
  }
  // The pieces lie elsewhere: the directory the join works in holds only what it makes.
  scratch_directory pieces;
  write_many_pieces(pieces.path());
  const std::string first_piece = (pieces / long_stem).string() + ".001";
  for (const row& r : rows) {
    const std::string what =
        std::string(r.option) + ' ' + strsignal(r.signal_number) + (r.unnamed ? "" : ", named");
    scratch_directory dir;
    if (r.option == std::string("-J")) write_file(dir / long_stem, "the old file");
    const auto before = tree(dir.path());
    std::vector<std::string> environment;
    if (!r.unnamed) environment.push_back(refusing("tmpfile"));
    blocked_run join(quarmex, {r.option, first_piece},
                     {.directory = dir.path(), .environment = environment});
    ASSERT_TRUE(join.wait_until_blocked()) << what;
    // Between two pieces: only the merged file is open, with a name or without.
    const std::vector<std::string> open_files = join.files_open_in(dir.path());
    ASSERT_EQ(open_files.size(), 1U) << what;
    if (r.unnamed) {
      EXPECT_TRUE(open_files[0].starts_with("#") && open_files[0].ends_with(" (deleted)"))
          << what << ": " << open_files[0];
      EXPECT_TRUE(same_tree(tree(dir.path()), before)) << what << ": no name while written";
    } else {
      EXPECT_TRUE(open_files[0].starts_with(".quarmel-join-")) << what << ": " << open_files[0];
      EXPECT_EQ(tree(dir.path()).size(), before.size() + 1) << what;
    }
    EXPECT_EQ(stop_with(join, r.signal_number), 128 + r.signal_number) << what;
    EXPECT_TRUE(same_tree(tree(dir.path()), before)) << what;
  }
}

// A split stopped by a signal names nothing: it leaves what was there, an earlier set of
// pieces and a link's target byte for byte, and no hidden file either.
TEST(InterruptionOnEveryCopyPath, AStoppedSplitNamesNoPieceAndKeepsAnOldSet) {
  struct row {
    int signal_number;
    bool unnamed;  // the pieces are written without names, not under hidden ones
    bool old_set;  // an earlier split's pieces are there
    bool link;     // the third piece's name is a symbolic link the user put there
  };
  std::vector<row> rows;
  for (const int signal_number : caught_ending_signals()) {
    rows.push_back({signal_number, true, false, false});
    rows.push_back({signal_number, false, false, false});
  }
  for (const bool unnamed : {true, false}) {
    rows.push_back({SIGTERM, unnamed, true, false});
    rows.push_back({SIGINT, unnamed, true, true});
  }
  const std::string data = random_bytes(450000);
  const std::string log =
      "Splitting f into 5 pieces.\nf.001\t\t\t100000 bytes\nf.002\t\t\t100000 bytes\n"
      "f.003\t\t\t100000 bytes\n";
  for (const row& r : rows) {
    const std::string what = std::string(strsignal(r.signal_number)) +
                             (r.unnamed ? "" : ", hidden names") +
                             (r.old_set ? ", an old set" : "") + (r.link ? ", a link" : "");
    scratch_directory dir;
    write_file(dir / "f", data);
    if (r.link) {
      write_file(dir / "target", "the user's file");
      fs::create_symlink("target", dir / "f.003");
    }
    if (r.old_set) {
      for (const char* name : {"f.001", "f.002", "f.003", "f.004"}) {
        if (!fs::exists(fs::symlink_status(dir / name))) write_file(dir / name, name);
      }
    }
    auto expected = tree(dir.path());
    expected["log"] = log;
    std::vector<std::string> environment = {"QUARMEL_SHIM_FILE=f",
                                            "QUARMEL_SHIM_RAISE=" + std::to_string(r.signal_number),
                                            "QUARMEL_SHIM_RAISE_AT=200000"};
    if (!r.unnamed) environment.push_back(refusing("tmpfile"));
    // Stopped at the first read of the third piece.
    const pid_t split = start(quarmex, {"-s", "f", "100000b"},
                              {.directory = dir.path(), .environment = environment}, dir / "log");
    EXPECT_EQ(wait_for(split), 128 + r.signal_number) << what;
    EXPECT_TRUE(same_tree(tree(dir.path()), expected)) << what;
  }
}

// While a piece is copied, no piece has a name; the pieces written meanwhile are unnamed,
// or have hidden names that neither a join nor a shell pattern of piece names takes, and
// go on the signal. The split's own thread waits without using the processor meanwhile,
// also while workers write the pieces: on /dev/shm, in pieces of 1 MiB.
TEST(InterruptionOnEveryCopyPath, ASplitHeldInAPieceHasNamedNoneAndWaitsIdle) {
  struct row {
    bool in_parallel;
    bool unnamed;
    int signal_number;
  };
  std::vector<row> rows;
  for (const bool in_parallel : {false, true}) {
    for (const bool unnamed : {true, false}) {
      for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        rows.push_back({in_parallel, unnamed, signal_number});
      }
    }
  }
  const std::optional<std::string> why_not_in_parallel = why_no_parallel_split_on_shm();
  for (const row& r : rows) {
    const std::string what = std::string(strsignal(r.signal_number)) +
                             (r.unnamed ? "" : ", hidden names") +
                             (r.in_parallel ? ", in parallel" : "");
    if (r.in_parallel && why_not_in_parallel) continue;
    const scratch_directory scratch;
    const memory_directory in_memory;
    const fs::path dir = r.in_parallel ? in_memory.path() : scratch.path();
    constexpr std::size_t mib = 1 << 20;
    write_file(dir / "f", random_bytes(r.in_parallel ? 4 * mib + 1000 : 450000));
    const auto before = tree(dir);
    const fs::path hold = dir / "hold";
    // Held in the third piece's copy.
    std::vector<std::string> environment = {
        "QUARMEL_SHIM_FILE=f", "QUARMEL_SHIM_HOLD=" + hold.string(),
        "QUARMEL_SHIM_HOLD_AT=" + std::to_string(r.in_parallel ? 2 * mib : 200000)};
    if (!r.unnamed) environment.push_back(refusing("tmpfile"));
    const pid_t split = start(quarmex, {"-s", "f", r.in_parallel ? "1M" : "100000b"},
                              {.directory = dir, .environment = environment}, dir / "log");
    ASSERT_TRUE(wait_for_file(fs::path(hold.string() + ".waiting"))) << what;
    const double cpu_before = thread_cpu_seconds(split, split);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(thread_cpu_seconds(split, split) - cpu_before, 0.2) << what;
    std::map<std::string, std::string> now = tree(dir);
    now.erase("log");
    now.erase("hold.waiting");
    std::size_t hidden = 0;
    for (const auto& [name, contents] : now) {
      if (name.starts_with(".quarmel-piece-")) ++hidden;
    }
    // One at a time, the first two pieces are whole and the third is being written; with
    // workers, every one of the five is begun by then.
    const std::size_t begun = r.in_parallel ? 5 : 3;
    EXPECT_EQ(hidden, r.unnamed && QUARMEL_HAVE_O_TMPFILE ? 0U : begun) << what;
    EXPECT_EQ(now.size() - hidden, before.size()) << what << ": no piece has a name";
    EXPECT_EQ(::kill(split, r.signal_number), 0);
    EXPECT_EQ(wait_for(split), 128 + r.signal_number) << what;
    auto expected = before;
    expected["log"] = read_file(dir / "log");
    expected["hold.waiting"] = read_file(dir / "hold.waiting");
    EXPECT_TRUE(same_tree(tree(dir), expected)) << what;
  }
  if (why_not_in_parallel) GTEST_SKIP() << "pieces in parallel: " << *why_not_in_parallel;
}

// SIGKILL at any moment, also while the pieces are named, leaves nothing that a join takes
// but a whole set: the new one, or the old one as it was. The pieces are named from the
// last to the first, the old first piece gone before, so a run cut short lacks its first.
TEST(InterruptionOnEveryCopyPath, AKilledSplitLeavesNoSetThatJoinsShort) {
  constexpr int pieces = 999;
  const std::string data = random_bytes(std::size_t{pieces} * 1024);
  std::mt19937 random(20270102);
  for (int round = 0; round < 40; ++round) {
    const bool over_an_old_set = round % 2 == 1;
    const std::string what = "round " + std::to_string(round);
    scratch_directory dir;
    write_file(dir / "f", data);
    std::map<std::string, std::string> old_set;
    if (over_an_old_set) {
      for (int number = 1; number <= 3; ++number) {
        const std::string name = "f.00" + std::to_string(number);
        old_set[name] = "an old piece " + name;
        write_file(dir / name, old_set[name]);
      }
    }
    const pid_t split = start(quarmex, {"-s", "f", "1K"}, {.directory = dir.path()}, dir / "log");
    // Over the split's whole time, the naming at its end included.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 150000));
    (void)::kill(split, SIGKILL);
    const int status = wait_for(split);
    std::map<std::string, std::string> left = tree(dir.path());
    left.erase("f");
    left.erase("log");
    // Hidden names, where the build has no unnamed files, are no piece of any set.
    std::erase_if(left, [](const auto& entry) { return entry.first.starts_with(".quarmel-"); });
    if (!left.contains("f.001")) continue;
    std::map<std::string, std::string> new_set;
    for (int number = 1; number <= pieces; ++number) {
      char name[8];
      std::snprintf(name, sizeof name, "f.%03d", number);
      new_set[name] = data.substr(static_cast<std::size_t>(number - 1) * 1024, 1024);
    }
    const bool is_new_set = same_tree(left, new_set);
    EXPECT_TRUE(is_new_set || (over_an_old_set && same_tree(left, old_set)))
        << what << ", status " << status << ": a first piece beside a set that is not whole";
  }
}

// A signal the caller ignores stays ignored, as under nohup: the split goes on and names
// the whole set, also where the pieces are written under hidden names, which a caught
// signal would remove.
TEST(InterruptionOnEveryCopyPath, ASignalTheCallerIgnoresLeavesTheWholeSet) {
  for (const int signal_number : {SIGHUP, SIGINT, SIGTERM, SIGUSR1}) {
    for (const bool hidden_names : {false, true}) {
      const std::string what =
          std::string(strsignal(signal_number)) + (hidden_names ? ", hidden names" : "");
      scratch_directory dir;
      const std::string data = random_bytes(450000);
      write_file(dir / "f", data);
      std::vector<std::string> environment = {"QUARMEL_SHIM_FILE=f",
                                              "QUARMEL_SHIM_RAISE=" + std::to_string(signal_number),
                                              "QUARMEL_SHIM_RAISE_AT=200000"};
      if (hidden_names) environment.push_back(refusing("tmpfile"));
      const run_result result =
          run("/bin/sh",
              {"-c", "trap '' " + std::to_string(signal_number) + "; exec \"$0\" \"$@\"", quarmex,
               "-s", "f", "100000b"},
              {.directory = dir.path(), .environment = environment});
      EXPECT_EQ(result.status, 0) << what;
      EXPECT_EQ(result.err, "") << what;
      std::map<std::string, std::string> expected = {{"f", data}};
      for (int number = 1; number <= 5; ++number) {
        expected["f.00" + std::to_string(number)] =
            data.substr(static_cast<std::size_t>(number - 1) * 100000, 100000);
      }
      EXPECT_TRUE(same_tree(tree(dir.path()), expected)) << what;
    }
  }
}

}  // namespace
