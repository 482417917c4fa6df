// The progress line when the join does not have the terminal to itself: its messages
// scroll the screen, the job is stopped and resumed, keys are typed ahead. quarmel joins
// on a real terminal and the test reads the screen afterwards.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "support/run.h"
#include "support/terminal.h"

namespace fs = std::filesystem;

namespace {

struct follow_case {
  const char* what;
  std::string faults;   // QUARMEL_SHIM_... settings for the programs
  std::string command;  // with quarmel found on the PATH
  std::optional<typing> typed;
  int rows;
  std::vector<std::string> screen;
  int status;
  std::size_t kept_of_second;  // bytes of the second piece that reach the merged file
  std::string log;             // what standard output left in the file "log", if it went there
};

const std::string short_second_piece = "QUARMEL_SHIM_FILE=data.bin.002 QUARMEL_SHIM_RESIZE=100000";
const std::string stop_at_second_piece =
    "QUARMEL_SHIM_FILE=data.bin.002 QUARMEL_SHIM_RAISE=" + std::to_string(SIGTSTP) +
    " QUARMEL_SHIM_RAISE_AT=0";

class LineFollowsTheScreen : public testing::Test {
 protected:
  void SetUp() override {
    tmux_ = find_program("tmux");
    if (!tmux_) GTEST_SKIP() << "tmux is not on the PATH, so there is no terminal to test on";
    // The job control of bash prints the name it was started by.
    fs::create_symlink(quarmel, bin_ / "quarmel");
  }

  void check(const follow_case& c) {
    SCOPED_TRACE(c.what);
    const std::string pieces[] = {random_bytes(300000, 1), random_bytes(300000, 2),
                                  random_bytes(200000, 3)};
    for (int number = 1; number <= 3; ++number) {
      write_file(dir_ / ("data.bin.00" + std::to_string(number)), pieces[number - 1]);
    }
    auto expected = tree(dir_.path());
    expected["data.bin"] = pieces[0] + pieces[1].substr(0, c.kept_of_second) + pieces[2];
    if (!c.log.empty()) expected["log"] = c.log;
    // The short piece is cut on disk by the fault, not by the join.
    if (c.faults == short_second_piece) expected["data.bin.002"] = pieces[1].substr(0, 100000);

    std::string command = "export PATH=" + bin_.path().string() + ":\"$PATH\"\n";
    if (!c.faults.empty()) {
      command += std::string("export ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=") +
                 FAULT_SHIM + " " + c.faults + "\n";
    }
    command += c.command;
    const terminal_run result = run_on_terminal(*tmux_, dir_.path(), command, 80, c.rows, c.typed);
    EXPECT_EQ(written_rows(result.screen), c.screen);
    EXPECT_EQ(result.status, c.status);
    EXPECT_TRUE(same_tree(tree(dir_.path()), expected));
    fs::remove_all(dir_.path());
    fs::create_directory(dir_.path());
  }

  // A join that waits before it opens each piece, while `action` runs with its process id
  // given, as "$1", to a shell function "act"; the shell tells the join's status.
  std::string held_join(const std::string& action) const {
    const std::string hold = (bin_ / "hold").string();
    return "h='" + hold + "'; rm -f \"$h\" \"$h.joined\"\n" + "act() { " + action + "; }\n" +
           "at_each_hold() { while :; do\n"
           "  until [ -e \"$h.waiting\" ]; do [ -e \"$h.joined\" ] && return; sleep 0.01; done\n"
           "  act \"$(cat \"$h.waiting\")\"; : > \"$h\"\n"
           "  while [ -e \"$h\" ]; do sleep 0.01; done\n"
           "done; }\n"
           "at_each_hold &\n"
           "echo '$ quarmel -j data.bin.001'\n"
           "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" +
           std::string(FAULT_SHIM) +
           " QUARMEL_SHIM_HOLD=\"$h\" quarmel -j data.bin.001; s=$?; : > \"$h.joined\"; wait\n"
           "(exit $s)";
  }

  std::optional<fs::path> tmux_;
  scratch_directory dir_;
  scratch_directory bin_;
};

// The tests where a fault meets the copy calls, run again on each copy path.
class LineFollowsTheScreenOnEveryCopyPath : public LineFollowsTheScreen {};

TEST_F(LineFollowsTheScreenOnEveryCopyPath, MovesBelowEachMessageOnTheTerminal) {
  const follow_case cases[] = {
      {.what = "a short piece with the prompt on the bottom row",
       .faults = short_second_piece,
       .command = "seq 8; echo '$ quarmel -j data.bin.001'; quarmel -j data.bin.001",
       .rows = 8,
       .screen = {"1", "2", "3", "4", "5", "6", "7", "8", "$ quarmel -j data.bin.001",
                  "Creating merged file `data.bin`.", "Complete size: 800000 in 3 files.",
                  "Processing file `data.bin.002'...  33%  50%",
                  "EOF reached and bytes_read=100000",
                  "Processing file `data.bin.003'... 100% 100%", "Done!"},
       .status = 1,
       .kept_of_second = 100000},
      {.what = "a read error, whose message has no line end",
       .faults = "QUARMEL_SHIM_FILE=data.bin.002 QUARMEL_SHIM_EIO_AT=100000",
       .command = "echo '$ quarmel -j data.bin.001'; quarmel -j data.bin.001",
       .rows = 12,
       .screen = {"$ quarmel -j data.bin.001", "Creating merged file `data.bin`.",
                  "Complete size: 800000 in 3 files.",
                  "Processing file `data.bin.002'...  33%  50%", "Ouch: errno = 5",
                  "Processing file `data.bin.003'... 100% 100%", "Done!"},
       .status = 1,
       .kept_of_second = 100000},
      {.what = "messages that go to a file leave the line where it is, and the file as it was",
       .faults = short_second_piece,
       .command = "echo '$ quarmel -j data.bin.001 > log'; quarmel -j data.bin.001 > log",
       .rows = 12,
       .screen = {"Processing file `data.bin.003'... 100% 100%"},
       .status = 1,
       .kept_of_second = 100000,
       .log = "Creating merged file `data.bin`.\nComplete size: 800000 in 3 files.\n\n"
              "EOF reached and bytes_read=100000\nDone!\n"},
  };
  for (const follow_case& c : cases) check(c);
}

TEST_F(LineFollowsTheScreen, StaysOnItsRowUnlessTheScreenMovedUnderIt) {
  const follow_case cases[] = {
      {.what = "six SIGCONT without a stop",
       .command = held_join("kill -CONT \"$1\"; kill -CONT \"$1\""),
       .rows = 12,
       .screen = {"$ quarmel -j data.bin.001", "Creating merged file `data.bin`.",
                  "Complete size: 800000 in 3 files.",
                  "Processing file `data.bin.003'... 100% 100%", "Done!"},
       .status = 0,
       .kept_of_second = 300000},
      {.what = "a terminal made narrower between two pieces",
       .command = held_join("n=$((n + 1)); if [ $n = 2 ]; then tmux resize-window -x 30; fi"),
       .rows = 12,
       // The terminal wraps the rows that no longer fit, the line's among them; the line
       // then takes a row of its own below, cut at the new edge.
       .screen = {"$ quarmel -j data.bin.001", "Creating merged file `data.bin", "`.",
                  "Complete size: 800000 in 3 fil", "es.", "Processing file `data.bin.002'",
                  "... 100%  38%", "Processing file `data.bin.003'", "Done!"},
       .status = 0,
       .kept_of_second = 300000},
  };
  for (const follow_case& c : cases) check(c);
}

TEST_F(LineFollowsTheScreen, IsNotDrawnWhenTheOutputGoesThroughAPipe) {
  // What reads the pipe writes to the terminal when it will: no row is known to be free.
  const follow_case cases[] = {
      {.what = "through cat",
       .faults = short_second_piece,
       .command = "echo '$ quarmel -j data.bin.001 | cat'; "
                  "{ quarmel -j data.bin.001; echo \"status $?\"; } | cat",
       .rows = 12,
       .screen = {"$ quarmel -j data.bin.001 | cat", "Creating merged file `data.bin`.",
                  "Complete size: 800000 in 3 files.", "", "EOF reached and bytes_read=100000",
                  "Done!", "status 1"},
       .status = 0,
       .kept_of_second = 100000},
      {.what = "through tee, to the terminal and a file",
       .faults = short_second_piece,
       .command = "echo '$ quarmel -j data.bin.001 | tee log'; quarmel -j data.bin.001 | tee log",
       .rows = 12,
       .screen = {"$ quarmel -j data.bin.001 | tee log", "Creating merged file `data.bin`.",
                  "Complete size: 800000 in 3 files.", "", "EOF reached and bytes_read=100000",
                  "Done!"},
       .status = 0,
       .kept_of_second = 100000,
       .log = "Creating merged file `data.bin`.\nComplete size: 800000 in 3 files.\n\n"
              "EOF reached and bytes_read=100000\nDone!\n"},
  };
  for (const follow_case& c : cases) check(c);
}

TEST_F(LineFollowsTheScreenOnEveryCopyPath, MovesBelowWhatTheShellPrintedWhileTheJobWasStopped) {
  const follow_case cases[] = {
      {.what = "resumed in the foreground",
       .faults = stop_at_second_piece,
       .command = "bash -c 'set -m; echo \"$ quarmel -j data.bin.001\"; quarmel -j data.bin.001; "
                  "echo \"stopped: $?\"; fg'",
       .rows = 20,
       .screen = {"$ quarmel -j data.bin.001", "Creating merged file `data.bin`.",
                  "Complete size: 800000 in 3 files.",
                  "Processing file `data.bin.002'... 100%  38%", "",
                  "[1]+  Stopped                 quarmel -j data.bin.001", "stopped: 148",
                  "quarmel -j data.bin.001", "Processing file `data.bin.003'... 100% 100%",
                  "Done!"},
       .status = 0,
       .kept_of_second = 300000},
      {.what = "resumed with its output going to a file, which gets nothing more",
       .faults = stop_at_second_piece,
       .command = "bash -c 'set -m; echo \"$ quarmel -j data.bin.001 > log\"; "
                  "quarmel -j data.bin.001 > log; echo \"stopped: $?\"; fg'",
       .rows = 20,
       // As at the start, the line covers the row above the cursor: the one where the
       // shell named the job it resumed.
       .screen = {"Processing file `data.bin.002'... 100%  38%", "",
                  "[1]+  Stopped                 quarmel -j data.bin.001 > log", "stopped: 148",
                  "Processing file `data.bin.003'... 100% 100%"},
       .status = 0,
       .kept_of_second = 300000,
       .log = "Creating merged file `data.bin`.\nComplete size: 800000 in 3 files.\n\nDone!\n"},
  };
  for (const follow_case& c : cases) check(c);
}

TEST_F(LineFollowsTheScreen, LeavesKeysTypedAheadToTheNextCommand) {
  check({.what = "a command typed while an earlier one runs",
         .command = "echo '$ sleep 2; quarmel -j data.bin.001'; sleep 2; quarmel -j data.bin.001; "
                    "typed=$(timeout --foreground 5 head -n 1); eval \"$typed\"",
         .typed = typing{.once_shown = "$ sleep 2", .keys = "echo typed ahead\n"},
         .rows = 12,
         // The terminal echoed the keys as they were typed; no line was drawn.
         .screen = {"$ sleep 2; quarmel -j data.bin.001", "echo typed ahead",
                    "Creating merged file `data.bin`.", "Complete size: 800000 in 3 files.", "",
                    "Done!", "typed ahead"},
         .status = 0,
         .kept_of_second = 300000});
}

}  // namespace
