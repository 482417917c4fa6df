// The terminal under the progress line: finding it, asking where its cursor is, its width.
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

/// The controlling terminal, also when standard output is redirected; not open when there
/// is none, when it cannot report its cursor, or when this process runs in the background.
file_descriptor open_terminal();

/// Whether standard output is this process's controlling terminal (on Windows, its
/// console), where the join's messages move the cursor.
bool output_is_on_terminal();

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

/// A cursor question still awaiting its answer after the patience ran out.
struct awaited_answer;
/// Waits out the grace, unless the answer comes first, then leaves the terminal as it was.
struct awaited_answer_deleter {
  void operator()(awaited_answer* awaited) const noexcept;
};
/// Empty once no answer is awaited.
using late_answer = std::unique_ptr<awaited_answer, awaited_answer_deleter>;

/// Reads what the terminal sent since, without waiting; once the answer is among it, or
/// the grace is over, leaves the terminal as it was and empties `late`.
void take_late_answer(late_answer& late);

/// Asks the terminal open on `terminal` where its cursor is. While the answer is awaited
/// the terminal echoes nothing and every signal is held, so that neither the answer nor the
/// keys typed meanwhile show up on the screen, and no signal ends or stops the process
/// with the terminal so. Nothing:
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
