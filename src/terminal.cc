// The row a line is drawn on: found from where the cursor is, written cell by cell without
// moving the cursor, and found afresh when the screen moves under it. The same on every
// system; what each system offers beneath it is in terminal_posix.cc and
// terminal_windows.cc.
#include "terminal.h"

#include <cstdio>
#include <utility>

#include "report.h"
#include "utf8.h"

namespace {

// Terminals answer within a millisecond, and over ssh within the network's round trip,
// which stays below 300 ms on land; an answer later than the patience is still dropped
// until the grace is over.
constexpr answer_wait cursor_answer_wait{.patience_ms = 400, .grace_ms = 2000};

// The controlling terminal, none while standard output is a pipe or a socket, whose reader
// writes to the terminal when it will, so that no row is known to stay free.
file_descriptor terminal_for_a_row() {
  return output_is_a_pipe() ? file_descriptor() : open_terminal();
}

}  // namespace

screen_row::screen_row(row_placement placement)
    : rows_above_(placement == row_placement::above_cursor ? 1 : 0) {}

void screen_row::start() {
  if (rows_above_ > 0) {
    std::fputs("\n", stdout);
    flush_standard_output();
    note_screen_changes();
    find();
    return;
  }
  flush_standard_output();
  note_screen_changes();
  // Each line printed on the terminal moves the cursor: the row is sought after it.
  if (output_is_on_terminal()) {
    moved_ = true;
  } else {
    find();
  }
}

void screen_row::find() {
  find_on(terminal_for_a_row());
}

void screen_row::find_on(file_descriptor terminal) {
  terminal_ = file_descriptor();
  // Nothing is drawn until a row is found.
  width_ = 0;
  shown_.clear();
  moved_ = false;
  left_a_line_open_ = false;
  // While an earlier question awaits its answer, a new answer could not be told from it.
  take_late_answer(late_);
  if (!terminal.is_open() || late_) return;
  const std::optional<cursor_position> cursor = query_unless_silent(terminal.get());
  // The top row has no row above it.
  if (!cursor || cursor->row < rows_above_) return;
  start_ = {.row = static_cast<std::uint16_t>(cursor->row - rows_above_), .column = cursor->column};
  width_ = columns_from(terminal.get(), start_.column);
  terminal_ = std::move(terminal);
}

// A terminal that let one question go unanswered most likely answers none: each would hold
// the operation for the patience, and keep the terminal from echoing until the grace is over.
std::optional<cursor_position> screen_row::query_unless_silent(int terminal) {
  if (silent_) return std::nullopt;
  std::optional<cursor_position> cursor = query_cursor(terminal, cursor_answer_wait, late_);
  if (late_) silent_ = true;
  return cursor;
}

void screen_row::note_printed(bool ended_its_line) {
  // A row above the cursor that was never found has no line to move; a row at the cursor
  // is wherever the cursor went.
  if (!output_is_on_terminal() || (rows_above_ > 0 && !found())) return;
  moved_ = true;
  left_a_line_open_ = left_a_line_open_ || !ended_its_line;
}

// The row found before may hold other text now: the line gets a row of its own below the
// cursor, as at the start.
void screen_row::find_afresh(std::string_view lead) {
  // A row that cannot be found gets no line ends of its own.
  file_descriptor terminal = silent_ ? file_descriptor() : terminal_for_a_row();
  // A redirected output keeps its bytes; the line then takes the row above the cursor. A
  // message without a line end keeps its row, and the line takes one past it.
  const int newlines = rows_above_ + (left_a_line_open_ ? 1 : 0);
  if (terminal.is_open() && output_is_on_terminal() && newlines > 0) {
    for (int i = 0; i < newlines; ++i) std::fputc('\n', stdout);
    flush_standard_output();
  }
  find_on(std::move(terminal));
  write(0, lead);
}

// Whether the row still holds the line after the process was resumed or the terminal
// resized: the cursor is where it was, and the line fits the terminal's width, which it
// then takes. A terminal made narrower than the line cuts the row or wraps it onto the
// next, and moves the rows below.
bool screen_row::still_holds_the_line() {
  const std::optional<cursor_position> cursor = query_unless_silent(terminal_.get());
  // Unless something moved it, the cursor is where it was when the row was found.
  if (!cursor || cursor->row != start_.row + rows_above_ || cursor->column != start_.column) {
    return false;
  }
  const std::uint16_t width = columns_from(terminal_.get(), start_.column);
  if (cells_of(shown_) > width) return false;
  width_ = width;
  return true;
}

// After a stop, or output that moved the cursor, or a reflow, the row is found afresh; a
// SIGCONT without a stop, or a resize, leaves it where it is if it still holds the line.
void screen_row::follow(std::string_view lead) {
  take_late_answer(late_);
  const screen_changes changes = screen_changes_since_asked();
  if (moved_ || changes.stopped) {
    find_afresh(lead);
    return;
  }
  if (!found() || (!changes.resumed && !changes.resized)) return;
  if (!still_holds_the_line()) {
    find_afresh(lead);
    return;
  }
  // A wider terminal shows more of the line.
  write(0, lead);
}

bool screen_row::shows(std::size_t offset, std::string_view text) const {
  return offset + text.size() <= shown_.size() && shown_.compare(offset, text.size(), text) == 0;
}

void screen_row::write(std::size_t offset, std::string_view text) {
  // Past a text that was clipped at the edge nothing more fits.
  if (offset > shown_.size()) return;
  const std::size_t column = cells_of(std::string_view(shown_).substr(0, offset));
  if (column >= width_) return;
  text = text.substr(0, bytes_within_cells(text, width_ - column));
  // Terminal writes cost far more than a step's copy.
  if (shows(offset, text)) return;
  if (shown_.size() < offset + text.size()) shown_.resize(offset + text.size(), '\0');
  shown_.replace(offset, text.size(), text);

  // What was printed so far must be on the screen before the row is written.
  flush_standard_output();
  write_at(terminal_.get(),
           {.row = start_.row, .column = static_cast<std::uint16_t>(start_.column + column)}, text,
           sequence_);
}

void screen_row::erase() {
  if (!found() || shown_.empty()) return;
  erase_from(terminal_.get(), start_, sequence_);
  shown_.clear();
}
