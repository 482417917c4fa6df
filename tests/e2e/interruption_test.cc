// Interrupted work end to end: a join stopped by a signal leaves nothing and keeps the old
// file, and a stopped split removes only the piece it was writing.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "platform_config.h"
#include "support/blocked_run.h"
#include "support/run.h"

namespace fs = std::filesystem;

namespace {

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

TEST(InterruptionOnEveryCopyPath, AStoppedSplitRemovesThePieceItWasWritingAndKeepsTheOthers) {
  struct row {
    int signal_number;
    bool link;  // the third piece's name is a symbolic link the user put there
  };
  std::vector<row> rows;
  for (const int signal_number : caught_ending_signals()) rows.push_back({signal_number, false});
  rows.push_back({SIGTERM, true});
  const std::string data = random_bytes(450000);
  const std::string log =
      "Splitting f into 5 pieces.\nf.001\t\t\t100000 bytes\nf.002\t\t\t100000 bytes\n"
      "f.003\t\t\t100000 bytes\n";
  for (const row& r : rows) {
    const std::string what = std::string(strsignal(r.signal_number)) + (r.link ? ", a link" : "");
    scratch_directory dir;
    write_file(dir / "f", data);
    if (r.link) {
      write_file(dir / "target", "the user's file");
      fs::create_symlink("target", dir / "f.003");
    }
    // Stopped at the first read of the third piece, which exists by then.
    const pid_t split =
        start(quarmex, {"-s", "f", "100000b"},
              {.directory = dir.path(),
               .environment = {"QUARMEL_SHIM_FILE=f",
                               "QUARMEL_SHIM_RAISE=" + std::to_string(r.signal_number),
                               "QUARMEL_SHIM_RAISE_AT=200000"}},
              dir / "log");
    EXPECT_EQ(wait_for(split), 128 + r.signal_number) << what;
    std::map<std::string, std::string> expected = {{"f", data},
                                                   {"f.001", data.substr(0, 100000)},
                                                   {"f.002", data.substr(100000, 100000)},
                                                   {"log", log}};
    // The link stays, and the file it leads to was emptied as the piece was begun.
    if (r.link) {
      expected["f.003"] = "-> target";
      expected["target"] = "";
    }
    EXPECT_TRUE(same_tree(tree(dir.path()), expected)) << what;
  }
}

}  // namespace
