// The progress line and the terminal's row beneath it, against a pseudo-terminal whose
// other end the test reads and answers, and the exact product of its percentages.
#include "progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "terminal.h"

namespace {

// A pseudo-terminal: the program's side is `terminal`, the test's side `screen`.
struct pseudo_terminal {
  file_descriptor screen;
  file_descriptor terminal;

  pseudo_terminal() : screen(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (!screen.is_open() || ::grantpt(screen.get()) != 0 || ::unlockpt(screen.get()) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    terminal = file_descriptor(::open(::ptsname(screen.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!terminal.is_open()) throw std::runtime_error("cannot open the pseudo-terminal");
  }

  // Everything the program has written so far.
  std::string written() const {
    std::string text;
    pollfd ready{.fd = screen.get(), .events = POLLIN, .revents = 0};
    char buffer[4096];
    while (::poll(&ready, 1, 50) > 0) {
      const ssize_t got = ::read(screen.get(), buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }
};

// The bytes that put `text` at a cell (counted from 0) and bring the cursor back.
std::string at(int row, int column, const std::string& text) {
  return "\x1b"
         "7\x1b[" +
         std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H" + text +
         "\x1b"
         "8";
}

// What the screen side sends after the cursor query: after `after_ms`, the bytes.
struct sent {
  int after_ms;
  std::string bytes;
};

// Answers the cursor query on the screen side as `answer` says.
std::thread answer_query(pseudo_terminal& pty, const std::vector<sent>& answer) {
  return std::thread([&pty, answer] {
    std::string asked;
    char c = 0;
    while (asked.find("\x1b[6n") == std::string::npos && ::read(pty.screen.get(), &c, 1) == 1) {
      asked += c;
    }
    for (const sent& part : answer) {
      std::this_thread::sleep_for(std::chrono::milliseconds(part.after_ms));
      EXPECT_EQ(::write(pty.screen.get(), part.bytes.data(), part.bytes.size()),
                static_cast<ssize_t>(part.bytes.size()));
    }
  });
}

// Finds a row on the pseudo-terminal of `width` cells from the column where the cursor
// stands: the fifth row from its third column, found above the cursor on the row below or
// at the cursor on it, unless the test gives the cursor.
screen_row row_on(pseudo_terminal& pty, row_placement placement, std::uint16_t width = 200,
                  std::optional<std::string> cursor = std::nullopt) {
  winsize size{.ws_row = 24,
               .ws_col = static_cast<unsigned short>(width + 2),
               .ws_xpixel = 0,
               .ws_ypixel = 0};
  if (::ioctl(pty.terminal.get(), TIOCSWINSZ, &size) != 0) throw std::runtime_error("no size");
  if (!cursor) cursor = placement == row_placement::above_cursor ? "\x1b[6;3R" : "\x1b[5;3R";
  std::thread answering = answer_query(pty, {{0, *cursor}});
  screen_row row(placement);
  row.find_on(file_descriptor(::dup(pty.terminal.get())));
  answering.join();
  return row;
}

// A split's piece point seeks its line's row below what standard output printed, when that
// is the controlling terminal; a test that draws the split's line on its pseudo-terminal
// holds one of these, so that it reads the same when run from a terminal. What the test
// printed meanwhile follows once it is over.
struct output_kept_off_the_terminal {
  output_kept_off_the_terminal() { testing::internal::CaptureStdout(); }
  ~output_kept_off_the_terminal() { std::cout << testing::internal::GetCapturedStdout(); }
  output_kept_off_the_terminal(const output_kept_off_the_terminal&) = delete;
  output_kept_off_the_terminal& operator=(const output_kept_off_the_terminal&) = delete;
};

progress_line line_on(pseudo_terminal& pty, std::uint16_t width = 200) {
  return {.layout = join_line, .row = row_on(pty, row_placement::above_cursor, width)};
}

// A step of the join: `copied` bytes of a piece of `piece`, after `earlier` of `total`, at
// the instant the line started, which has no rate yet.
void step(progress_line& line, std::int64_t copied, std::int64_t piece, std::int64_t earlier,
          std::int64_t total) {
  progress_step(
      line, {.copied = copied, .piece_size = piece, .earlier_pieces = earlier, .total_size = total},
      line.started);
}

TEST(ProgressLine, WritesEachTextAtItsColumnAndOnlyWhenItChanges) {
  pseudo_terminal pty;
  progress_line line = line_on(pty);
  progress_piece(line, "x.001");
  EXPECT_EQ(pty.written(), at(4, 2, "Processing file `x.001'..."));

  step(line, 65536, 131072, 0, 262144);
  EXPECT_EQ(pty.written(), at(4, 28, "  50%  25%")) << "the two figures go in one write";
  step(line, 65536, 131072, 0, 262144);
  EXPECT_EQ(pty.written(), "") << "a step that changes nothing writes nothing";
  step(line, 65537, 131072, 0, 524288);
  EXPECT_EQ(pty.written(), at(4, 33, "  13%")) << "only the text that changed is written";

  // A new piece text covers the old one exactly; the percentages beside it stay.
  progress_piece(line, "x.002");
  EXPECT_EQ(pty.written(), at(4, 2, "Processing file `x.002'..."));
  step(line, 131072, 131072, 131072, 524288);
  EXPECT_EQ(pty.written(), at(4, 28, " 100%  50%"));
}

TEST(ProgressLine, PercentagesAreExactForEverySize) {
  constexpr std::int64_t gib = std::int64_t{1} << 30;
  constexpr std::int64_t huge = std::int64_t{1} << 62;
  struct row {
    std::int64_t copied, piece, earlier, total;
    const char* piece_text;
    const char* overall_text;
  } rows[] = {
      {7, 100, 0, 100, "   7%", "   7%"},
      {1, 3, 0, 3, "  33%", "  33%"},
      {2 * gib, 3 * gib, 3 * gib, 8 * gib, "  66%", "  62%"},  // 62.5 rounds to even,
      {huge - 1, huge, 0, huge, "  99%", " 100%"},
      {huge, huge, 0, huge, " 100%", " 100%"},
      {5, 10, 40, 200, "  50%", "  22%"},
      {1, 1, 0, 0, " 100%", nullptr},  // every piece was empty when counted
  };
  pseudo_terminal pty;
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.copied) + " of " + std::to_string(r.piece));
    progress_line line = line_on(pty);
    step(line, r.copied, r.piece, r.earlier, r.total);
    const std::string overall = r.overall_text != nullptr ? r.overall_text : "";
    EXPECT_EQ(pty.written(), at(4, 2, r.piece_text + overall));
  }
}

TEST(ProgressLine, ClipsAtTheRightEdgeAndShowsControlCharactersAsMarks) {
  pseudo_terminal pty;
  progress_line line = line_on(pty, 30);
  progress_piece(line, "a\x1b]0;x\a.001");
  EXPECT_EQ(pty.written(), at(4, 2, "Processing file `a?]0;x?.001'."));
  step(line, 1, 2, 0, 2);
  EXPECT_EQ(pty.written(), "") << "the percentages lie past the edge";

  // Room for the piece's figure only: the overall one never shows.
  line = line_on(pty, 31);
  progress_piece(line, "x.001");
  EXPECT_EQ(pty.written(), at(4, 2, "Processing file `x.001'..."));
  step(line, 1, 2, 0, 4);
  EXPECT_EQ(pty.written(), at(4, 28, "  50%"));
  step(line, 1, 2, 2, 4);
  EXPECT_EQ(pty.written(), "") << "only the overall figure changed";
}

TEST(ProgressLine, PutsThePercentagesAfterTheCellsTheNameTakes) {
  struct row {
    const char* name;
    std::uint16_t width;
    std::string piece_write;
    std::string step_writes;
  };
  const row rows[] = {
      {"größe.001", 200, at(4, 2, "Processing file `größe.001'..."), at(4, 32, "  50%  50%")},
      {"日本.001", 200, at(4, 2, "Processing file `日本.001'..."), at(4, 31, "  50%  50%")},
      // Clipped at the edge between characters, never inside one.
      {"größe.001", 20, at(4, 2, "Processing file `grö"), ""},
      {"日本.001", 20, at(4, 2, "Processing file `日"), ""},
      // 8-bit controls, which a terminal may take for escape sequences: a byte where the
      // name is not UTF-8, a character where it is; bytes 0x80 to 0x9F within a character
      // (ß ends in 0x9F) stay.
      {"a\x9b"
       "31m.001",
       200, at(4, 2, "Processing file `a?31m.001'..."), at(4, 32, "  50%  50%")},
      {"a\xc2\x9b"
       "31m.001",
       200, at(4, 2, "Processing file `a?31m.001'..."), at(4, 32, "  50%  50%")},
      {"\x80\x9f\xa0\x1b\x7f.001", 200, at(4, 2, "Processing file `??\xa0??.001'..."),
       at(4, 32, "  50%  50%")},
      {"ß\xc2\x85\xc2\xa0\x7f.001", 200, at(4, 2, "Processing file `ß?\xc2\xa0?.001'..."),
       at(4, 31, "  50%  50%")},
      // Shortened as it shows: thirteen 8-bit controls of two bytes each take 13 cells.
      {"\xc2\x9b\xc2\x9b\xc2\x9b\xc2\x9b\xc2\x9b\xc2\x9b\xc2\x9b\xc2\x9b\xc2\x9b\xc2\x9b\xc2\x9b"
       "\xc2\x9b\xc2\x9b.001",
       200, at(4, 2, "Processing file `?????????????.001'..."), at(4, 40, "  50%  50%")},
      {"evil\x1b]2;PWNED\a\x1b[31m\r\nfake.bin.001", 200,
       at(4, 2, "Processing file `evil?]2;PW...31m??fake.bin.001'..."), at(4, 53, "  50%  50%")},
  };
  pseudo_terminal pty;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    progress_line line = line_on(pty, r.width);
    progress_piece(line, r.name);
    EXPECT_EQ(pty.written(), r.piece_write);
    step(line, 1, 2, 0, 2);
    EXPECT_EQ(pty.written(), r.step_writes);
  }
}

TEST(ProgressLine, TheSplitsLineAddsTheRateAndTheTimeLeftWhereTheyFit) {
  const output_kept_off_the_terminal kept;
  constexpr std::int64_t mib = 1048576;
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  struct row {
    std::uint16_t width;
    std::int64_t copied, piece, earlier, total;
    std::chrono::milliseconds after;  // the split's start
    std::string figures;
  };
  const row rows[] = {
      {200, 3 * mib, 6 * mib, 0, 12 * mib, std::chrono::seconds(2),
       "  50%  25%      1.5 MiB/s   0:00:06 left"},
      {64, 3 * mib, 6 * mib, 0, 12 * mib, std::chrono::seconds(2),
       "  50%  25%      1.5 MiB/s   0:00:06 left"},
      {63, 3 * mib, 6 * mib, 0, 12 * mib, std::chrono::seconds(2), "  50%  25%"},
      {200, 3 * mib, 6 * mib, 0, 12 * mib, std::chrono::seconds(0), "  50%  25%"},  // no rate yet
      {200, mib, 4000 * mib, 6000 * mib, 10000 * mib, std::chrono::seconds(6001),
       "   0%  60%      1.0 MiB/s   1:06:39 left"},
  };
  pseudo_terminal pty;
  for (const row& r : rows) {
    SCOPED_TRACE(r.figures);
    progress_line line{.layout = split_line,
                       .row = row_on(pty, row_placement::at_cursor, r.width),
                       .started = start};
    progress_piece(line, "x.001");
    EXPECT_EQ(pty.written(), at(4, 2, "Writing piece `x.001'..."));
    progress_step(line,
                  {.copied = r.copied,
                   .piece_size = r.piece,
                   .earlier_pieces = r.earlier,
                   .total_size = r.total},
                  start + r.after);
    EXPECT_EQ(pty.written(), at(4, 26, r.figures));
    // Taken away before the split prints again, to the screen's end.
    progress_clear(line);
    EXPECT_EQ(pty.written(),
              "\x1b"
              "7\x1b[5;3H\x1b[J\x1b"
              "8");
    progress_clear(line);
    EXPECT_EQ(pty.written(), "") << "nothing left to take away";
  }
}

TEST(ProgressLine, TheRateIsTheMediumsAndTheLineTellsOfTheWritingOutToItsEnd) {
  const output_kept_off_the_terminal kept;
  constexpr std::int64_t mib = 1048576;
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  struct row {
    line_layout layout;
    std::uint16_t width;
    std::int64_t going_out;   // of 6 MiB copied of 12, 2 s after the start
    std::string step;         // the figures after the piece text at that step
    std::string writing_out;  // the same while the last bytes are written out
  };
  const row rows[] = {
      // 4 MiB on the medium in 2 s; 8 MiB to go, of which 2 MiB are on their way.
      {split_line, 200, 2 * mib, "  50%  50%      2.0 MiB/s   0:00:04 left",
       "  50%  50%    writing out   0:00:04 left"},
      {join_line, 200, 2 * mib, "  50%  50%      2.0 MiB/s   0:00:04 left",
       "  50%  50%    writing out   0:00:04 left"},
      {split_line, 200, 0, "  50%  50%      3.0 MiB/s   0:00:02 left",
       "  50%  50%    writing out   0:00:02 left"},
      // Nothing known to be on the medium yet: no rate to tell.
      {split_line, 200, 6 * mib, "  50%  50%", "  50%  50%  writing out"},
      // Where the time left does not fit, the writing out is still told.
      {split_line, 48, 2 * mib, "  50%  50%", "  50%  50%  writing out"},
      {split_line, 46, 2 * mib, "  50%  50%", "  50%  50%"},
  };
  pseudo_terminal pty;
  for (const row& r : rows) {
    SCOPED_TRACE(r.writing_out);
    progress_line line{
        .layout = r.layout, .row = row_on(pty, r.layout.placement, r.width), .started = start};
    progress_piece(line, "x.001");
    const std::string piece_text = std::string(r.layout.doing) + " `x.001'...";
    // The fifth row, above the cursor or at it.
    const int row_index = 4;
    EXPECT_EQ(pty.written(), at(row_index, 2, piece_text));
    const int figures_at = 2 + static_cast<int>(piece_text.size());
    progress_step(line,
                  {.copied = 6 * mib,
                   .piece_size = 12 * mib,
                   .earlier_pieces = 0,
                   .total_size = 12 * mib,
                   .going_out = r.going_out},
                  start + std::chrono::seconds(2));
    EXPECT_EQ(pty.written(), at(row_index, figures_at, r.step));
    progress_writing_out(line, start + std::chrono::seconds(2));
    // Past the piece's figure, which stays, in one write.
    EXPECT_EQ(pty.written(), r.writing_out == r.step
                                 ? ""
                                 : at(row_index, figures_at + 5, r.writing_out.substr(5)));
    // Once the result is on the medium, a line that stays keeps the percentages alone.
    progress_settle(line);
    const std::size_t tail = r.writing_out.size() - 10;
    EXPECT_EQ(pty.written(),
              tail == 0 ? "" : at(row_index, figures_at + 5, "  50%" + std::string(tail, ' ')));
  }
}

TEST(ProgressLine, DrawsNothingWhereTheCursorHasNoRowAboveIt) {
  // A terminal of one row: the cursor is on its top row after the start's newline.
  pseudo_terminal pty;
  progress_line line{.layout = join_line,
                     .row = row_on(pty, row_placement::above_cursor, 200, "\x1b[1;1R")};
  EXPECT_FALSE(progress_shows(line));
  progress_piece(line, "x.001");
  step(line, 1, 2, 0, 2);
  progress_clear(line);
  EXPECT_EQ(pty.written(), "");
  // The split's row is the cursor's own: the top row holds it.
  const output_kept_off_the_terminal kept;
  line = {.layout = split_line, .row = row_on(pty, row_placement::at_cursor, 200, "\x1b[1;1R")};
  EXPECT_TRUE(progress_shows(line));
  progress_piece(line, "x.001");
  EXPECT_EQ(pty.written(), at(0, 0, "Writing piece `x.001'..."));
}

// What the terminal holds for the next program that reads it, whole lines or not.
std::string unread_input(pseudo_terminal& pty) {
  termios saved{};
  if (::tcgetattr(pty.terminal.get(), &saved) != 0) throw std::runtime_error("no terminal");
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  (void)::tcsetattr(pty.terminal.get(), TCSANOW, &raw);
  std::string text(256, '\0');
  const ssize_t got = ::read(pty.terminal.get(), text.data(), text.size());
  (void)::tcsetattr(pty.terminal.get(), TCSANOW, &saved);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

// Whether this system lets a program put keys back into a terminal's input.
bool keys_can_be_put_back() {
  pseudo_terminal pty;
  const char key = 'k';
  return ::ioctl(pty.terminal.get(), TIOCSTI, &key) == 0;
}

sigset_t blocked_signals() {
  sigset_t blocked;
  (void)::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  return blocked;
}

TEST(ProgressLine, ReadsTheCursorAndLeavesTheTerminalAsItWas) {
  constexpr answer_wait wait{.patience_ms = 100, .grace_ms = 400};
  struct row {
    const char* what;
    std::vector<sent> answer;
    std::string echoed;  // what the terminal showed of the keys put back
    std::string unread;  // what the next program reads
    std::optional<cursor_position> cursor;
    bool late;            // query_cursor left the answer awaited
    bool puts_keys_back;  // the row needs TIOCSTI
  };
  const row rows[] = {
      {"an answer at once", {{0, "\x1b[12;7R"}}, "", "", cursor_position{11, 6}, false, false},
      {"the top left cell", {{0, "\x1b[1;1R"}}, "", "", cursor_position{0, 0}, false, false},
      {"keys just before the answer",
       {{0, "ls -l\r"}, {20, "\x1b[3;1R"}},
       "ls -l\r\n",
       "ls -l\n",
       std::nullopt,
       false,
       true},
      {"not a cell: what came is given back as typed",
       {{0, "\x1b[0;5R"}},
       "^[[0;5R",
       "\x1b[0;5R",
       std::nullopt,
       true,
       true},
      {"no answer", {}, "", "", std::nullopt, true, false},
      {"an answer after the patience is dropped",
       {{250, "\x1b[5;1R"}},
       "",
       "",
       std::nullopt,
       true,
       false},
      {"keys while a late answer is awaited",
       {{150, "hello\r"}, {100, "\x1b[5;1R"}},
       "hello\r\n",
       "hello\n",
       std::nullopt,
       true,
       true},
  };
  const bool can_put_back = keys_can_be_put_back();
  const sigset_t signals_before = blocked_signals();
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.puts_keys_back && !can_put_back) {
      std::cout << "skipped, this system does not let a program put keys back: " << r.what << "\n";
      continue;
    }
    pseudo_terminal pty;
    termios before{};
    ASSERT_EQ(::tcgetattr(pty.terminal.get(), &before), 0);
    std::thread answering = answer_query(pty, r.answer);
    late_answer late;
    const std::optional<cursor_position> cursor = query_cursor(pty.terminal.get(), wait, late);
    ASSERT_EQ(cursor.has_value(), r.cursor.has_value());
    if (cursor) {
      EXPECT_EQ(cursor->row, r.cursor->row);
      EXPECT_EQ(cursor->column, r.cursor->column);
    }
    EXPECT_EQ(late != nullptr, r.late);
    termios during{};
    ASSERT_EQ(::tcgetattr(pty.terminal.get(), &during), 0);
    EXPECT_EQ((during.c_lflag & ECHO) == 0, r.late) << "quiet while the answer is awaited";
    // Awaited until it comes or the grace is over.
    late.reset();
    answering.join();
    EXPECT_EQ(pty.written(), r.echoed);
    EXPECT_EQ(unread_input(pty), r.unread);
    termios after{};
    ASSERT_EQ(::tcgetattr(pty.terminal.get(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    const sigset_t signals_after = blocked_signals();
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
      EXPECT_EQ(sigismember(&signals_after, signal_number),
                sigismember(&signals_before, signal_number))
          << "signal " << signal_number;
    }
  }
}

TEST(ProgressLine, ALateAnswerIsTakenAsItComes) {
  pseudo_terminal pty;
  std::thread answering = answer_query(pty, {{100, "\x1b[5;1R"}});
  late_answer late;
  EXPECT_FALSE(query_cursor(pty.terminal.get(), {.patience_ms = 20, .grace_ms = 2000}, late));
  ASSERT_TRUE(late);
  take_late_answer(late);
  EXPECT_TRUE(late) << "not there yet";
  answering.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  take_late_answer(late);
  EXPECT_FALSE(late) << "taken without waiting out the grace";
  EXPECT_EQ(pty.written(), "");
  EXPECT_EQ(unread_input(pty), "");
}

TEST(ProgressLine, ATerminalThatLetAQuestionGoUnansweredIsNotAskedAgain) {
  pseudo_terminal pty;
  // Past the patience, as over a slow link or from a terminal that never answers.
  std::thread answering = answer_query(pty, {{600, "\x1b[5;1R"}});
  screen_row row(row_placement::at_cursor);
  row.find_on(file_descriptor(::dup(pty.terminal.get())));
  EXPECT_FALSE(row.found());
  answering.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The late answer is taken and dropped; the row is not sought on that terminal again.
  row.find_on(file_descriptor(::dup(pty.terminal.get())));
  EXPECT_FALSE(row.found());
  EXPECT_EQ(pty.written(), "") << "no second question";
  EXPECT_EQ(unread_input(pty), "");
}

TEST(ProgressLine, AsksNothingWhileKeysWaitToBeRead) {
  // A whole line typed ahead, and one still being typed.
  for (const std::string keys : {"echo typed\n", "echo typ"}) {
    SCOPED_TRACE(keys);
    pseudo_terminal pty;
    ASSERT_EQ(::write(pty.screen.get(), keys.data(), keys.size()),
              static_cast<ssize_t>(keys.size()));
    (void)pty.written();  // the echo, once the terminal has taken the keys
    late_answer late;
    EXPECT_FALSE(query_cursor(pty.terminal.get(), {.patience_ms = 200, .grace_ms = 200}, late));
    EXPECT_FALSE(late);
    EXPECT_EQ(pty.written(), "") << "no query was sent";

    pollfd readable{.fd = pty.terminal.get(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&readable, 1, 1000), 1);
    std::string left(64, '\0');
    const ssize_t got = ::read(pty.terminal.get(), left.data(), left.size());
    ASSERT_GE(got, 0);
    left.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(left, keys) << "the keys are still there for the next program";
  }
}

struct product_case {
  std::uint64_t a;
  std::uint64_t b;
  std::uint64_t divisor;
  std::uint64_t expected;
};

// Products past 64 bits, halves that carry into each other, and results just below a whole.
constexpr std::uint64_t most = UINT64_MAX;
constexpr product_case cases[] = {
    {0, 100, 7, 0},
    {1, 100, 3, 33},
    {5368709120, 100, 5368709121, 99},
    {9223372036854775808U, 100, 9223372036854775808U, 100},
    {most, 100, most, 100},
    {most - 1, 100, most, 99},
    {1000000000000000000, 100, 1000000000000000001, 99},
    {123456789012345678, 100, 987654321098765432, 12},
    {1099511640121, 1099511628553, 2199023255555, 549755820448},
    {most, most, most, most},
};

TEST(Product, InHalvesIsExactPast64Bits) {
  for (const product_case& c : cases) {
    EXPECT_EQ(multiply_divide_in_halves(c.a, c.b, c.divisor), c.expected)
        << c.a << " * " << c.b << " / " << c.divisor;
  }
}

TEST(Product, TheBuildsChoiceIsExactPast64Bits) {
  for (const product_case& c : cases) {
    EXPECT_EQ(multiply_divide(c.a, c.b, c.divisor), c.expected)
        << c.a << " * " << c.b << " / " << c.divisor;
  }
}

}  // namespace
