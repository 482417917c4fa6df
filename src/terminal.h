// The terminal under the progress line: the row the line is drawn on, which follows the
// screen, and beneath it what each system offers: finding the terminal, asking where its
// cursor is, its width, writing at a cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "file.h"

/// A cell of the terminal, counted from 0 at the top left.
struct cursor_position {
  std::uint16_t row = 0;
  std::uint16_t column = 0;
};

/// Where a line's row lies when it is found: the row above the cursor, which the newline
/// just printed ended, or the cursor's own row, from the cursor's column on.
enum class row_placement { above_cursor, at_cursor };

/// The answer to a cursor question that came too late, awaited to be dropped.
struct awaited_answer;
/// Waits out the grace, unless the answer comes first, then leaves the terminal as it was.
struct awaited_answer_deleter {
  void operator()(awaited_answer* awaited) const noexcept;
};
/// Empty once no answer is awaited.
using late_answer = std::unique_ptr<awaited_answer, awaited_answer_deleter>;

/// The row of the terminal one line of text is drawn on, from the column where the cursor
/// stood when it was found: its terminal, where it is, how wide, and what it shows. Without
/// a terminal, or before the row is found, nothing is drawn.
class screen_row {
 public:
  screen_row() = default;
  explicit screen_row(row_placement placement);

  /// Start point of the row. Above the cursor: ends standard output's line and finds the
  /// row that newline ended. At the cursor: once what was printed is on the screen, finds
  /// the row where the cursor waits, or, where standard output is this terminal and moves
  /// the cursor with each line, leaves it to be sought at the next point.
  void start();

  /// Finds the row on `terminal`, asking where its cursor is; without an answer, or with
  /// the cursor on the top row for a row above it, there is no row until it is found again.
  void find_on(file_descriptor terminal);
  /// Whether the row was found, so that what is written shows.
  bool found() const { return terminal_.is_open(); }

  /// Standard output printed on the terminal, with or without ending its line: a row above
  /// the cursor that was found, and a row at the cursor whatever it was, are sought afresh
  /// below it at the next point.
  void note_printed(bool ended_its_line);
  /// Follows what changed the screen since last asked: after a stop, or once output moved
  /// the cursor, or when a resize or a resumption left the row without the line, the row is
  /// found afresh below and `lead` drawn at its start; a resize that leaves the line in
  /// place draws `lead` again at the new width.
  void follow(std::string_view lead);

  /// Whether the row shows `text` at `offset` bytes into the line.
  bool shows(std::size_t offset, std::string_view text) const;
  /// Whether `cells` cells fit the row from its start.
  bool fits(std::size_t cells) const { return cells <= width_; }
  /// Writes `text` at `offset` bytes into the line, after what standard output holds,
  /// unless the row shows it there already; what passes the row's right edge is clipped. A
  /// write that fails leaves the screen as it was.
  void write(std::size_t offset, std::string_view text);
  /// Takes the line off the screen, from the row's start to the screen's end, where a line
  /// the terminal wrapped may have gone.
  void erase();

 private:
  /// Finds the row on the controlling terminal, if it may be drawn on.
  void find();
  void find_afresh(std::string_view lead);
  bool still_holds_the_line();
  std::optional<cursor_position> query_unless_silent(int terminal);

  /// Rows between the row and the cursor when it was found.
  std::uint16_t rows_above_ = 1;
  file_descriptor terminal_;
  cursor_position start_;
  /// Cells of the row from its start on; text past it is clipped, not wrapped.
  std::uint16_t width_ = 0;
  /// What the row shows from its start on, as far as it was written; a byte never written
  /// holds '\0'. Writes that would change nothing are left out.
  std::string shown_;
  /// Standard output moved the cursor on this terminal since the row was found, and left
  /// it behind text on its row.
  bool moved_ = false;
  bool left_a_line_open_ = false;
  /// What one write sends to the terminal, kept so that no write allocates once it has grown.
  std::string sequence_;
  late_answer late_;
  /// A question went without its answer for the patience: the terminal is not asked again.
  bool silent_ = false;
};

/// Whether standard output is this process's controlling terminal (on Windows, its
/// console), where the operation's messages move the cursor.
bool output_is_on_terminal();

// What each system offers beneath the row (terminal_posix.cc, terminal_windows.cc).

/// The controlling terminal, also when standard output is redirected; not open when there
/// is none, when it cannot report its cursor, or when this process runs in the background.
file_descriptor open_terminal();

/// Whether standard output is a pipe or a socket: what reads it may write to the terminal
/// at any time, also long after this process wrote it.
bool output_is_a_pipe();

/// What may have changed the screen since it was last asked.
struct screen_changes {
  bool stopped = false;  // the process was stopped by SIGTSTP, SIGTTIN or SIGTTOU
  bool resumed = false;  // it was sent SIGCONT, whether it was stopped or not
  bool resized = false;  // the terminal changed its size
};

/// From now on, notes stops, resumptions and changes of the terminal's size; where the
/// system has none of them, there is nothing to note.
void note_screen_changes();

/// What happened since this was last asked; it is then forgotten.
screen_changes screen_changes_since_asked();

/// How long a cursor question waits for its answer: the patience, after which the asker
/// goes on without it, and the grace, counted from the question, until which an answer
/// that comes late is still read and dropped.
struct answer_wait {
  int patience_ms = 0;
  int grace_ms = 0;
};

/// Reads what the terminal sent since, without waiting; once the answer is among it, or
/// the grace is over, leaves the terminal as it was and empties `late`.
void take_late_answer(late_answer& late);

/// Asks the terminal open on `terminal` where its cursor is. While the answer is awaited
/// the terminal echoes nothing and every signal is held, so that neither the answer nor the
/// keys typed meanwhile show up on the screen, and no signal ends or stops the process
/// with the terminal so. Nothing:
/// - without asking, while this process runs in the background of its controlling
///   terminal, whose input is then the shell's;
/// - without asking, while the terminal holds input not yet read, which the answer would
///   be mixed into;
/// - when keys came before the answer: they are put back where the system allows it;
/// - when no answer came within the patience: `late` then awaits it until the grace is
///   over, and the terminal stays quiet and the signals held until then.
std::optional<cursor_position> query_cursor(int terminal, answer_wait wait, late_answer& late);

/// Where the report "ESC [ row ; column R" stands in what the terminal sent, and the cell
/// it tells.
struct cursor_report {
  cursor_position cursor;
  std::size_t start = 0;
  std::size_t end = 0;  // just past the "R"
};

/// Finds the first cursor report in what the terminal sent, passing over keys typed
/// before it; nothing when there is none.
std::optional<cursor_report> find_cursor_report(std::string_view received);

/// The cells of the terminal's rows from `column` on; unlimited when no width is known.
std::uint16_t columns_from(int terminal, std::uint16_t column);

/// Writes `text` on the terminal from the cell `at` on, the cursor staying where it is;
/// `scratch` holds what is sent, so that a call allocates only while it grows. A write
/// that fails leaves the screen as it was.
void write_at(int terminal, cursor_position at, std::string_view text, std::string& scratch);

/// Erases the terminal from the cell `at` to the end of the screen, the cursor staying
/// where it is; `scratch` as for write_at().
void erase_from(int terminal, cursor_position at, std::string& scratch);
