// Interrupted work end to end: a join stopped by a signal leaves nothing and keeps the old
// file, and a stopped split names no piece and keeps an old set.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform_config.h"
#include "support/blocked_run.h"
#include "support/run.h"

namespace fs = std::filesystem;

namespace {

// Whether `path` came to exist within ten seconds.
bool wait_for_file(const fs::path& path) {
  for (int tries = 0; tries < 2000; ++tries) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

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
// go on the signal. The split's own thread waits without using the processor meanwhile.
TEST(InterruptionOnEveryCopyPath, ASplitHeldInAPieceHasNamedNoneAndWaitsIdle) {
  for (const bool unnamed : {true, false}) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
      const std::string what =
          std::string(strsignal(signal_number)) + (unnamed ? "" : ", hidden names");
      scratch_directory dir;
      write_file(dir / "f", random_bytes(450000));
      const auto before = tree(dir.path());
      const fs::path hold = dir / "hold";
      std::vector<std::string> environment = {"QUARMEL_SHIM_FILE=f",
                                              "QUARMEL_SHIM_HOLD=" + hold.string(),
                                              "QUARMEL_SHIM_HOLD_AT=200000"};
      if (!unnamed) environment.push_back(refusing("tmpfile"));
      const pid_t split = start(quarmex, {"-s", "f", "100000b"},
                                {.directory = dir.path(), .environment = environment}, dir / "log");
      ASSERT_TRUE(wait_for_file(fs::path(hold.string() + ".waiting"))) << what;
      const double cpu_before = thread_cpu_seconds(split, split);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      EXPECT_LT(thread_cpu_seconds(split, split) - cpu_before, 0.2) << what;
      std::map<std::string, std::string> now = tree(dir.path());
      now.erase("log");
      now.erase("hold.waiting");
      std::size_t hidden = 0;
      for (const auto& [name, contents] : now) {
        if (name.starts_with(".quarmel-piece-")) ++hidden;
      }
      // The first two pieces are whole, and the third being written.
      EXPECT_EQ(hidden, unnamed && QUARMEL_HAVE_O_TMPFILE ? 0U : 3U) << what;
      EXPECT_EQ(now.size() - hidden, before.size()) << what << ": no piece has a name";
      EXPECT_EQ(::kill(split, signal_number), 0);
      EXPECT_EQ(wait_for(split), 128 + signal_number) << what;
      auto expected = before;
      expected["log"] = read_file(dir / "log");
      expected["hold.waiting"] = read_file(dir / "hold.waiting");
      EXPECT_TRUE(same_tree(tree(dir.path()), expected)) << what;
    }
  }
}

// A signal the caller ignores stays ignored, as under nohup: the split goes on and names
// the whole set.
TEST(InterruptionOnEveryCopyPath, ASignalTheCallerIgnoresLeavesTheWholeSet) {
  for (const int signal_number : {SIGHUP, SIGINT, SIGTERM, SIGUSR1}) {
    const std::string what = strsignal(signal_number);
    scratch_directory dir;
    const std::string data = random_bytes(450000);
    write_file(dir / "f", data);
    const run_result result =
        run("/bin/sh",
            {"-c", "trap '' " + std::to_string(signal_number) + "; exec \"$0\" \"$@\"", quarmex,
             "-s", "f", "100000b"},
            {.directory = dir.path(),
             .environment = {"QUARMEL_SHIM_FILE=f",
                             "QUARMEL_SHIM_RAISE=" + std::to_string(signal_number),
                             "QUARMEL_SHIM_RAISE_AT=200000"}});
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

}  // namespace
