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
  std::vector<typing> typed;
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
         .typed = {{.once_shown = "$ sleep 2", .keys = "echo typed ahead\n"}},
         .rows = 12,
         // The terminal echoed the keys as they were typed; no line was drawn.
         .screen = {"$ sleep 2; quarmel -j data.bin.001", "echo typed ahead",
                    "Creating merged file `data.bin`.", "Complete size: 800000 in 3 files.", "",
                    "Done!", "typed ahead"},
         .status = 0,
         .kept_of_second = 300000});
}

// An interactive bash on the terminal, with job control, and quarmel on its PATH as a
// script that runs the program with the fault shim's `faults`; the keys are typed in turn,
// the first once the prompt shows (as "$": the screen is read without trailing blanks).
terminal_run run_in_interactive_shell(const fs::path& tmux, const fs::path& directory,
                                      const std::string& faults, const std::vector<typing>& typed) {
  const scratch_directory bin;
  write_file(bin / "rc", "PS1='$ '\nunset HISTFILE\n");
  write_file(bin / "quarmel",
             "#!/bin/sh\nexec env ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" +
                 std::string(FAULT_SHIM) + " " + faults + " " + quarmel + " \"$@\"\n");
  fs::permissions(bin / "quarmel", fs::perms::owner_all);
  return run_on_terminal(tmux, directory,
                         "PATH=" + bin.path().string() + ":\"$PATH\" bash --rcfile " +
                             (bin / "rc").string() + " --noprofile -i",
                         80, 20, typed);
}

// The answer to a question asked from the background would reach the shell as keys, and the
// command typed next would fail.
TEST_F(LineFollowsTheScreen, AJoinResumedInTheBackgroundAsksTheTerminalNothing) {
  const std::string pieces[] = {random_bytes(300000, 1), random_bytes(300000, 2),
                                random_bytes(200000, 3)};
  for (int number = 1; number <= 3; ++number) {
    write_file(dir_ / ("data.bin.00" + std::to_string(number)), pieces[number - 1]);
  }
  auto expected = tree(dir_.path());
  expected["data.bin"] = pieces[0] + pieces[1] + pieces[2];
  const terminal_run joined = run_in_interactive_shell(
      *tmux_, dir_.path(),
      "QUARMEL_SHIM_FILE=data.bin.002 QUARMEL_SHIM_RAISE=" + std::to_string(SIGSTOP) +
          " QUARMEL_SHIM_RAISE_AT=0",
      {{.once_shown = "$", .keys = "quarmel -j data.bin.001\n"},
       {.once_shown = "Stopped", .keys = "bg; wait\n"},
       {.once_shown = "+  Done", .keys = "echo ok\n"},
       {.once_shown = "\nok\n", .keys = "exit\n"}});
  EXPECT_EQ(written_rows(joined.screen),
            (std::vector<std::string>{
                "$ quarmel -j data.bin.001", "Creating merged file `data.bin`.",
                "Complete size: 800000 in 3 files.", "Processing file `data.bin.002'... 100%  38%",
                "", "[1]+  Stopped                 quarmel -j data.bin.001", "$ bg; wait",
                "[1]+ quarmel -j data.bin.001 &", "Done!",
                "[1]+  Done                    quarmel -j data.bin.001", "$ echo ok", "ok",
                "$ exit", "exit"}));
  EXPECT_EQ(joined.status, 0);
  EXPECT_TRUE(same_tree(tree(dir_.path()), expected));
}

TEST_F(LineFollowsTheScreen, ASplitStartedInTheBackgroundAsksTheTerminalNothing) {
  const std::string data = random_bytes(20971520);
  write_file(dir_ / "big", data);
  // Held in its second piece until the command typed meanwhile lets it go on; with the
  // disk told apart from nothing, one piece is written at a time on any disk.
  const terminal_run split = run_in_interactive_shell(
      *tmux_, dir_.path(),
      "QUARMEL_SHIM_SYSFS=hidden QUARMEL_SHIM_FILE=big QUARMEL_SHIM_HOLD=hold "
      "QUARMEL_SHIM_HOLD_AT=15728640",
      {{.once_shown = "$", .keys = "quarmel -s big 10M > log &\n"},
       {.once_shown = "[1] ", .keys = "echo ok; : > hold; wait\n"},
       {.once_shown = "+  Done", .keys = "exit\n"}});
  std::vector<std::string> screen = written_rows(split.screen);
  // The job's process id.
  if (screen.size() > 1 && screen[1].starts_with("[1] ")) screen[1] = "[1] pid";
  EXPECT_EQ(screen,
            (std::vector<std::string>{
                "$ quarmel -s big 10M > log &", "[1] pid", "$ echo ok; : > hold; wait", "ok",
                "[1]+  Done                    quarmel -s big 10M > log", "$ exit", "exit"}));
  EXPECT_EQ(split.status, 0);
  EXPECT_TRUE(same_tree(tree(dir_.path()), {{"big", data},
                                            {"big.001", data.substr(0, 10485760)},
                                            {"big.002", data.substr(10485760)},
                                            {"log",
                                             "Splitting big into 2 pieces.\n"
                                             "big.001\t\t\t10485760 bytes\n"
                                             "big.002\t\t\t10485760 bytes\n"}}));
}

TEST_F(LineFollowsTheScreen, AsksATerminalThatNeverAnswersOnceAndLetsTheKeysThrough) {
  // Four pieces of 512 KiB, one copy call each. The split is stopped in the second past the
  // grace of the first question, then held in the third while keys are typed. The shim
  // keeps each question from the terminal, and refuses to put keys back, as Linux does to
  // the unprivileged.
  const std::string data = random_bytes(2097152);
  write_file(dir_ / "big", data);
  const std::string command =
      "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + std::string(FAULT_SHIM) +
      " QUARMEL_SHIM_SILENT_TERMINAL=asked " + refusing("tiocsti") +
      " QUARMEL_SHIM_FILE=big QUARMEL_SHIM_RAISE=" + std::to_string(SIGSTOP) +
      " QUARMEL_SHIM_RAISE_AT=524288 QUARMEL_SHIM_HOLD=hold QUARMEL_SHIM_HOLD_AT=1048576 " +
      quarmel +
      " -s big 512k & p=$!\n"
      "until [ \"$(cut -d' ' -f3 /proc/$p/stat)\" = T ]; do sleep 0.01; done\n"
      "sleep 2.2; kill -CONT $p\n"
      "until [ -e hold.waiting ]; do sleep 0.01; done\n"
      "echo 'type now'; sleep 1; : > hold\n"
      "wait $p; s=$?\n"
      "typed=$(timeout --foreground 5 head -n 1); echo \"read: $typed\"\n"
      "(exit $s)";
  const terminal_run result = run_on_terminal(*tmux_, dir_.path(), command, 80, 20,
                                              {{.once_shown = "type now", .keys = "echo typed\n"}});
  const std::string tabs(24 - 7, ' ');
  EXPECT_EQ(written_rows(result.screen),
            (std::vector<std::string>{
                "Splitting big into 4 pieces.", "big.001" + tabs + "524288 bytes",
                "big.002" + tabs + "524288 bytes", "big.003" + tabs + "524288 bytes", "type now",
                "echo typed", "big.004" + tabs + "524288 bytes", "read: echo typed"}));
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(same_tree(tree(dir_.path()), {{"big", data},
                                            {"big.001", data.substr(0, 524288)},
                                            {"big.002", data.substr(524288, 524288)},
                                            {"big.003", data.substr(1048576, 524288)},
                                            {"big.004", data.substr(1572864)},
                                            {"asked", "asked\n"}}));
}

}  // namespace
