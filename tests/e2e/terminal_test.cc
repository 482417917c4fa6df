// The console build's progress line as a person sees it: quarmel joins on a real terminal
// and the test reads the screen afterwards.
#include "support/terminal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>

#include "platform_config.h"
#include "support/run.h"

namespace fs = std::filesystem;

namespace {

struct terminal_case {
  const char* what;
  std::string directory;           // where the pieces lie, relative to the current directory
  std::string stem = "data.bin";   // of the pieces, and the merged file's name
  std::vector<std::size_t> sizes;  // of stem.001, stem.002, ...
  std::string settings;            // shell assignments before the program
  std::string arguments;           // after "quarmel -j" and the first piece's name
  int columns;
  int rows;
  std::vector<std::string> screen;
  int status;
  std::optional<std::string> log;  // what standard output, sent to the file log, holds
};

class ProgressLine : public testing::Test {
 protected:
  void SetUp() override {
    tmux_ = find_program("tmux");
    if (!tmux_) GTEST_SKIP() << "tmux is not on the PATH, so there is no terminal to test on";
  }

  // Writes the pieces of the case into the scratch directory and returns their join.
  std::string write_pieces(const terminal_case& c) {
    fs::create_directories(dir_ / c.directory);
    std::string joined;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const std::string piece = random_bytes(c.sizes[i], static_cast<std::uint32_t>(i + 1));
      write_file(dir_ / c.directory / (c.stem + ".00" + std::to_string(i + 1)), piece);
      joined += piece;
    }
    return joined;
  }

  // Shows a prompt line, as a shell would, then runs the join under it.
  terminal_run join_on_terminal(const terminal_case& c) {
    const std::string first = (fs::path(c.directory) / (c.stem + ".001")).string();
    const std::string shown = "$ quarmel -j " + first + c.arguments;
    const std::string command = "printf '%s\\n' '" + shown + "'; " + c.settings + " " + quarmel +
                                " -j " + first + c.arguments;
    return run_on_terminal(*tmux_, dir_.path(), command, c.columns, c.rows);
  }

  // Joins the pieces of the case on the terminal and checks the screen, the status and what
  // the join wrote.
  void check(const terminal_case& c) {
    SCOPED_TRACE(c.what);
    write_pieces(c);
    const terminal_run result = join_on_terminal(c);
    EXPECT_EQ(written_rows(result.screen), c.screen);
    EXPECT_EQ(result.status, c.status);
    // The merged file holds the pieces as the join found them, one cut short included.
    const fs::path pieces = dir_ / c.directory;
    EXPECT_TRUE(same_bytes(read_file(dir_ / c.stem), read_file(pieces / (c.stem + ".001")) +
                                                         read_file(pieces / (c.stem + ".002"))));
    EXPECT_EQ(fs::exists(dir_ / "log"), c.log.has_value());
    EXPECT_EQ(c.log.has_value() ? read_file(dir_ / "log") : "", c.log.value_or(""));
    fs::remove_all(dir_.path());
    fs::create_directory(dir_.path());
  }

  std::optional<fs::path> tmux_;
  scratch_directory dir_;
};

// The tests where a fault meets the copy calls, run again on each copy path.
class ProgressLineOnEveryCopyPath : public ProgressLine {};

TEST_F(ProgressLine, ShowsThePieceAndBothPercentagesAboveTheCursor) {
  const terminal_case cases[] = {
      {.what = "two pieces of 15 MiB",
       .sizes = {15728640, 15728640},
       .columns = 80,
       .rows = 12,
       .screen = {"$ quarmel -j data.bin.001", "Creating merged file `data.bin`.",
                  "Complete size: 31457280 in 2 files.",
                  "Processing file `data.bin.002'... 100% 100%", "Done!"},
       .status = 0},
      {.what = "standard output redirected to a file stays apart from the line",
       .sizes = {300000, 200000},
       .arguments = " > log",
       .columns = 80,
       .rows = 12,
       // The line is drawn one row above the cursor: over the prompt line.
       .screen = {"Processing file `data.bin.002'... 100% 100%"},
       .status = 0,
       .log = "Creating merged file `data.bin`.\nComplete size: 500000 in 2 files.\n\nDone!\n"},
      {.what = "an empty last piece keeps the percentages of the one before",
       .sizes = {500000, 0},
       .columns = 80,
       .rows = 12,
       .screen = {"$ quarmel -j data.bin.001", "Creating merged file `data.bin`.",
                  "Complete size: 500000 in 2 files.",
                  "warning: data.bin.002 is empty: a split by size makes no empty piece",
                  "Processing file `data.bin.002'... 100% 100%", "Done!"},
       .status = 0},
      {.what = "a long directory name is shortened",
       .directory = "pieces_in_a_long_directory",
       .sizes = {250000, 250000},
       .columns = 80,
       .rows = 12,
       .screen = {"$ quarmel -j pieces_in_a_long_directory/data.bin.001",
                  "Creating merged file `data.bin`.", "Complete size: 500000 in 2 files.",
                  "Processing file `pieces_in_...tory/data.bin.002'... 100% 100%", "Done!"},
       .status = 0},
      {.what = "emoji take two cells each",
       .stem = "\U0001F680\U0001F680",
       .sizes = {250000, 250000},
       .columns = 80,
       .rows = 12,
       .screen = {"$ quarmel -j \U0001F680\U0001F680.001",
                  "Creating merged file `\U0001F680\U0001F680`.",
                  "Complete size: 500000 in 2 files.",
                  "Processing file `\U0001F680\U0001F680.002'... 100% 100%", "Done!"},
       .status = 0},
      {.what = "a combining mark takes no cell",
       .stem = "cafe\u0301.bin",
       .sizes = {250000, 250000},
       .columns = 80,
       .rows = 12,
       .screen = {"$ quarmel -j cafe\u0301.bin.001", "Creating merged file `cafe\u0301.bin`.",
                  "Complete size: 500000 in 2 files.",
                  "Processing file `cafe\u0301.bin.002'... 100% 100%", "Done!"},
       .status = 0},
      {.what = "a narrow terminal clips the line instead of wrapping it",
       .sizes = {250000, 250000},
       .columns = 38,
       .rows = 12,
       .screen = {"$ quarmel -j data.bin.001", "Creating merged file `data.bin`.",
                  "Complete size: 500000 in 2 files.", "Processing file `data.bin.002'... 100%",
                  "Done!"},
       .status = 0},
      {.what = "a terminal that cannot report its cursor shows no line",
       .sizes = {250000, 250000},
       .settings = "TERM=dumb",
       .columns = 80,
       .rows = 12,
       .screen = {"$ quarmel -j data.bin.001", "Creating merged file `data.bin`.",
                  "Complete size: 500000 in 2 files.", "", "Done!"},
       .status = 0},
      {.what = "a terminal of one row has no row above the cursor",
       .sizes = {250000, 250000},
       .columns = 80,
       .rows = 1,
       .screen = {"$ quarmel -j data.bin.001", "Creating merged file `data.bin`.",
                  "Complete size: 500000 in 2 files.", "", "Done!"},
       .status = 0},
  };
  for (const terminal_case& c : cases) check(c);
}

TEST_F(ProgressLineOnEveryCopyPath, StopsBelowAHundredWhereTheLastPieceEndedEarly) {
  check({.what = "the last piece ended early",
         .sizes = {300000, 200000},
         .settings = std::string("ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=") + FAULT_SHIM +
                     " QUARMEL_SHIM_FILE=data.bin.002 QUARMEL_SHIM_RESIZE=100000",
         .columns = 80,
         .rows = 12,
         .screen = {"$ quarmel -j data.bin.001", "Creating merged file `data.bin`.",
                    "Complete size: 500000 in 2 files.",
                    "Processing file `data.bin.002'...  50%  80%",
                    "EOF reached and bytes_read=100000",
                    // While the joined file is written out, the line shows below the message.
                    "Processing file `data.bin.002'...  50%  80%", "Done!"},
         .status = 1});
}

TEST_F(ProgressLine, ShowsTheSplitsPieceWhileItIsWrittenAndTakesItAwayAfter) {
  struct row {
    std::string program;
    std::vector<std::string> while_writing;  // the screen, stopped in the middle of f.001
  };
  const std::vector<std::string> listed = {"$ quarmel -s f 10M", "Splitting f into 2 pieces.",
                                           "f.001                   10485760 bytes"};
  std::vector<std::string> with_line = listed;
  // The rate and the time left do not fit beside the percentages on 50 columns.
  with_line.push_back("Writing piece `f.001'...  80%  40%");
  // Without a line each piece is copied in one call where the kernel copies: the plain
  // build then stops at the second piece. Through reads and writes it stops in the first.
  std::vector<std::string> both_listed = listed;
  both_listed.push_back("f.002                   10485760 bytes");
  const bool copies_in_kernel =
      (QUARMEL_HAVE_COPY_FILE_RANGE || QUARMEL_HAVE_SENDFILE) && !reads_and_writes_in(dir_.path());
  const row rows[] = {{quarmel, with_line}, {quarmex, copies_in_kernel ? both_listed : listed}};
  const std::string data = random_bytes(20971520);
  for (const row& r : rows) {
    SCOPED_TRACE(r.program);
    scratch_directory captured;
    write_file(dir_ / "f", data);
    // Stopped at its first read at or past 8 MiB, the second step of the console build's
    // paced copy; what the screen shows then is kept. The disk is told apart from nothing,
    // so that the split writes one piece at a time on any disk.
    const std::string command =
        "echo '$ quarmel -s f 10M'\n"
        "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" +
        std::string(FAULT_SHIM) +
        " QUARMEL_SHIM_SYSFS=hidden QUARMEL_SHIM_FILE=f QUARMEL_SHIM_RAISE=" +
        std::to_string(SIGSTOP) + " QUARMEL_SHIM_RAISE_AT=8388608 " + r.program +
        " -s f 10M & p=$!\n"
        "until [ \"$(cut -d' ' -f3 /proc/$p/stat)\" = T ]; do sleep 0.01; done\n"
        "c='" +
        (captured / "screen").string() +
        "'; tmux capture-pane -p > \"$c\"\n"
        "until sleep 0.05; tmux capture-pane -p > \"$c.next\"; cmp -s \"$c\" \"$c.next\"; do\n"
        "  mv \"$c.next\" \"$c\"; done\n"
        "kill -CONT $p; wait $p";
    const terminal_run result = run_on_terminal(*tmux_, dir_.path(), command, 50, 12);
    EXPECT_EQ(written_rows(result.screen), both_listed);
    EXPECT_EQ(result.status, 0);
    std::istringstream screen(read_file(captured / "screen"));
    std::vector<std::string> shown;
    for (std::string line; std::getline(screen, line);) shown.push_back(line);
    EXPECT_EQ(written_rows(shown), r.while_writing);
    EXPECT_TRUE(same_tree(
        tree(dir_.path()),
        {{"f", data}, {"f.001", data.substr(0, 10485760)}, {"f.002", data.substr(10485760)}}));
    fs::remove_all(dir_.path());
    fs::create_directory(dir_.path());
  }
}

// The input shrank after it was looked at: the second piece ends early, and what the split
// says of it stays on the screen below the listing, the line drawn below it while the pieces
// are written out and taken away at the end.
TEST_F(ProgressLine, LeavesTheSplitsMessageOnTheScreenWhereAPieceEndedEarly) {
  // One piece at a time on a disk told apart from nothing, and as many as this disk takes.
  for (const char* disk : {"QUARMEL_SHIM_SYSFS=hidden ", ""}) {
    SCOPED_TRACE(disk);
    write_file(dir_ / "f", random_bytes(20971520));
    const std::string command =
        "echo '$ quarmel -s f 10M'\n"
        "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" +
        std::string(FAULT_SHIM) + " " + disk + "QUARMEL_SHIM_FILE=f QUARMEL_SHIM_RESIZE=15000000 " +
        quarmel + " -s f 10M";
    const terminal_run result = run_on_terminal(*tmux_, dir_.path(), command, 80, 12);
    EXPECT_EQ(
        written_rows(result.screen),
        (std::vector<std::string>{
            "$ quarmel -s f 10M", "Splitting f into 2 pieces.",
            "f.001                   10485760 bytes", "f.002                   10485760 bytes",
            // 4514240 bytes of the piece: 34 reads of 128 KiB and one of 57792.
            "EOF reached on input and bytes_read=57792"}));
    EXPECT_EQ(result.status, 1);
    fs::remove_all(dir_.path());
    fs::create_directory(dir_.path());
  }
}

}  // namespace

namespace {

// A shell script that shows `shown` as typed, runs `program_and_arguments` held in its first
// sync, the wait for its output to reach the disk, by the fault shim's hold `hold`, keeps
// what the screen shows then in the file `screen`, and lets it go on.
std::string held_in_its_first_sync(const std::string& shown,
                                   const std::string& program_and_arguments,
                                   const std::string& hold, const std::string& screen) {
  return "echo '$ " + shown + "'\n" +
         "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + FAULT_SHIM +
         " QUARMEL_SHIM_HOLD=" + hold + " QUARMEL_SHIM_HOLD_SYNC=1 " + program_and_arguments +
         " & p=$!\n" + "until [ -e '" + hold +
         ".waiting' ] || ! kill -0 $p; do sleep 0.01; done\n" + "c='" + screen +
         "'; tmux capture-pane -p > \"$c\"\n" +
         "until sleep 0.05; tmux capture-pane -p > \"$c.next\"; cmp -s \"$c\" \"$c.next\"; do\n"
         "  mv \"$c.next\" \"$c\"; done\n" +
         "touch '" + hold + "'; wait $p";
}

TEST_F(ProgressLine, StaysTellingOfTheWritingOutUntilTheOutputIsOnItsDisk) {
  struct row {
    const char* what;
    std::string command;  // run in the scratch directory, which holds f and its pieces
    int columns;
    std::vector<std::string> while_syncing;  // the screen while the first sync waits
    std::vector<std::string> after;
  };
  const std::vector<std::string> listed = {"$ quarmel -s f 10M", "Splitting f into 2 pieces.",
                                           "f.001                   10485760 bytes",
                                           "f.002                   10485760 bytes"};
  std::vector<std::string> split_waiting = listed;
  // The time left does not fit on 50 columns; that the last bytes are written out does.
  split_waiting.push_back("Writing piece `f.002'... 100% 100%  writing out");
  const std::vector<std::string> joined = {"$ quarmel -j p/g.001", "Creating merged file `g`.",
                                           "Complete size: 20971520 in 2 files."};
  std::vector<std::string> join_waiting = joined;
  join_waiting.push_back("Processing file `p/g.002'... 100% 100%  writing out");
  std::vector<std::string> join_after = joined;
  join_after.push_back("Processing file `p/g.002'... 100% 100%");
  join_after.push_back("Done!");
  const row rows[] = {
      {"the split", "quarmel -s f 10M", 50, split_waiting, listed},
      {"the join", "quarmel -j p/g.001", 60, join_waiting, join_after},
  };
  const std::string data = random_bytes(20971520);
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scratch_directory held;
    write_file(dir_ / "f", data);
    fs::create_directory(dir_ / "p");
    write_file(dir_ / "p" / "g.001", data.substr(0, 10485760));
    write_file(dir_ / "p" / "g.002", data.substr(10485760));
    const std::string hold = (held / "hold").string();
    const std::string program = r.command.substr(0, r.command.find(' '));
    const std::string arguments = r.command.substr(program.size());
    const std::string command =
        held_in_its_first_sync(r.command, quarmel + arguments, hold, (held / "screen").string());
    const terminal_run result = run_on_terminal(*tmux_, dir_.path(), command, r.columns, 12);
    EXPECT_EQ(written_rows(result.screen), r.after);
    EXPECT_EQ(result.status, 0);
    std::istringstream screen(read_file(held / "screen"));
    std::vector<std::string> shown;
    for (std::string line; std::getline(screen, line);) shown.push_back(line);
    EXPECT_EQ(written_rows(shown), r.while_syncing);
    fs::remove_all(dir_.path());
    fs::create_directory(dir_.path());
  }
}

}  // namespace
