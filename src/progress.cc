#include "progress.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include "product.h"
#include "standard_output.h"
#include "terminal.h"
#include "utf8.h"

namespace {

// Terminals answer within a millisecond, and over ssh within the network's round trip,
// which stays below 300 ms on land; an answer later than the patience is still dropped
// until the grace is over.
constexpr answer_wait cursor_answer_wait{.patience_ms = 400, .grace_ms = 2000};

// Whether the row shows `text` at `offset` bytes into the line.
bool shows(const progress_line& line, std::size_t offset, std::string_view text) {
  return offset + text.size() <= line.shown.size() &&
         line.shown.compare(offset, text.size(), text) == 0;
}

// Writes `text` at `offset` bytes into the line, unless the row shows it there already:
// terminal writes cost far more than a chunk's copy. The cursor stays put.
void draw(progress_line& line, std::size_t offset, std::string_view text) {
  // Past a text that was clipped at the edge nothing more fits.
  if (offset > line.shown.size()) return;
  const std::size_t column = cells_of(std::string_view(line.shown).substr(0, offset));
  if (column >= line.width) return;
  text = text.substr(0, bytes_within_cells(text, line.width - column));
  if (shows(line, offset, text)) return;
  if (line.shown.size() < offset + text.size()) line.shown.resize(offset + text.size(), '\0');
  line.shown.replace(offset, text.size(), text);

  // What the join printed so far must be on the screen before the line is drawn.
  flush_standard_output();
  // A write that fails leaves the screen as it was; the join goes on regardless.
  write_at(line.terminal.get(),
           {.row = line.row, .column = static_cast<std::uint16_t>(line.start_column + column)},
           text, line.sequence);
}

// The terminal the line may be drawn on: none while standard output is a pipe or a socket,
// whose reader writes to the terminal when it will, so that no row is known to stay free.
file_descriptor terminal_for_the_line() {
  if (output_is_a_pipe()) return {};
  return open_terminal();
}

// Takes the row above the cursor of `terminal` for the line, or the cursor's own row for a
// line on the cursor's row; without an answer, or on the top row, which has no row above
// it, the line is not drawn until it is anchored again.
void anchor(progress_line& line, file_descriptor terminal) {
  line.terminal = file_descriptor();
  // Nothing is drawn until a row is found.
  line.width = 0;
  line.shown.clear();
  line.moved = false;
  line.left_a_line_open = false;
  // While an earlier question awaits its answer, a new answer could not be told from it.
  take_late_answer(line.late);
  if (!terminal.is_open() || line.late) return;
  const std::optional<cursor_position> cursor =
      query_cursor(terminal.get(), cursor_answer_wait, line.late);
  if (!cursor || (!line.on_cursor_row && cursor->row == 0)) return;
  line.row = line.on_cursor_row ? cursor->row : static_cast<std::uint16_t>(cursor->row - 1);
  line.start_column = cursor->column;
  line.width = columns_from(terminal.get(), line.start_column);
  line.terminal = std::move(terminal);
}

// The row found before may hold other text now: the line gets a row of its own below the
// cursor, as at the start.
void anchor_afresh(progress_line& line) {
  file_descriptor terminal = terminal_for_the_line();
  // A redirected output keeps its bytes; the line then takes the row above the cursor. A
  // line on the cursor's row needs no row made for it.
  if (terminal.is_open() && output_is_on_terminal() && !line.on_cursor_row) {
    // A message without a line end keeps its row; the line takes the next one.
    std::fputs(line.left_a_line_open ? "\n\n" : "\n", stdout);
    flush_standard_output();
  }
  anchor(line, std::move(terminal));
  draw(line, 0, line.piece_text);
}

// Whether the line's row still holds it after the process was resumed or the terminal
// resized: the cursor is where it was, and the line fits the terminal's width, which it
// then takes. A terminal made narrower than the line cuts the row or wraps it onto the
// next, and moves the rows below.
bool row_still_holds_the_line(progress_line& line) {
  const std::optional<cursor_position> cursor =
      query_cursor(line.terminal.get(), cursor_answer_wait, line.late);
  // Unless something moved it, the cursor is where it was when the row was found.
  const auto cursor_row = static_cast<std::uint16_t>(line.row + (line.on_cursor_row ? 0 : 1));
  if (!cursor || cursor->row != cursor_row || cursor->column != line.start_column) return false;
  const std::uint16_t width = columns_from(line.terminal.get(), line.start_column);
  if (cells_of(line.shown) > width) return false;
  line.width = width;
  return true;
}

// After a stop, a message that moved the cursor, or a reflow, the line is anchored afresh;
// a SIGCONT without a stop, or a resize, leaves it where it is if its row still holds it.
void follow_the_screen(progress_line& line) {
  take_late_answer(line.late);
  const screen_changes changes = screen_changes_since_asked();
  if (line.moved || changes.stopped) {
    anchor_afresh(line);
    return;
  }
  if (!line.terminal.is_open() || (!changes.resumed && !changes.resized)) return;
  if (!row_still_holds_the_line(line)) {
    anchor_afresh(line);
    return;
  }
  // A wider terminal shows more of the line.
  draw(line, 0, line.piece_text);
}

// A name may hold control characters; on the terminal they would act, not show. That
// includes the 8-bit ones (a terminal that honours them takes 0x9B for the start of an
// escape sequence): U+0080 to U+009F where the name is UTF-8, which is read by character
// as its cells are counted, and bytes 0x80 to 0x9F where it is not. Each becomes one "?";
// returns the length left.
std::size_t make_printable(char* text, std::size_t length) {
  const bool by_character = is_valid_utf8({text, length});
  std::size_t kept = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    bool control = byte < 0x20 || byte == 0x7f || (!by_character && byte >= 0x80 && byte <= 0x9f);
    // In UTF-8, U+0080 to U+009F are 0xC2 and a second byte of 0x80 to 0x9F.
    if (by_character && byte == 0xc2 &&
        (static_cast<unsigned char>(text[i + 1]) & 0xe0U) == 0x80U) {
      control = true;
      ++i;
    }
    text[kept++] = control ? '?' : text[i];
  }
  return kept;
}

std::size_t formatted_length(int result, std::size_t capacity) {
  if (result < 0) return 0;
  return std::min(static_cast<std::size_t>(result), capacity - 1);
}

int piece_percentage(std::int64_t copied, std::int64_t piece_size) {
  // copied * 100 overflows 64 bits for pieces beyond 92 PB; the exact product never does.
  return static_cast<int>(multiply_divide(static_cast<std::uint64_t>(copied), 100,
                                          static_cast<std::uint64_t>(piece_size)));
}

// Takes "<doing> `<name>'..." as the text of the piece, which the figures follow.
void take_piece_text(progress_line& line, const char* doing, std::string_view shown_name) {
  std::array<char, 80> text{};
  const int result = std::snprintf(text.data(), text.size(), "%s `%.*s'...", doing,
                                   static_cast<int>(shown_name.size()), shown_name.data());
  const std::size_t length = make_printable(text.data(), formatted_length(result, text.size()));
  line.piece_text.assign(text.data(), length);
}

// The piece's percentage and the whole operation's beside it into `figures`; gives their
// lengths.
struct figure_lengths {
  std::size_t piece = 0;
  std::size_t both = 0;
};

template <std::size_t size>
figure_lengths format_percentages(std::array<char, size>& figures, std::int64_t copied,
                                  std::int64_t piece_size, std::int64_t earlier_pieces,
                                  std::int64_t total_size) {
  figure_lengths lengths;
  lengths.piece = formatted_length(
      std::snprintf(figures.data(), size, "% 4d%%", piece_percentage(copied, piece_size)), size);
  lengths.both = lengths.piece;
  // Pieces that were all empty when counted have no overall share to show.
  if (total_size > 0) {
    const double overall = (static_cast<double>(earlier_pieces) + static_cast<double>(copied)) *
                           100.0 / static_cast<double>(total_size);
    lengths.both += formatted_length(
        std::snprintf(figures.data() + lengths.piece, size - lengths.piece, "% 4.0f%%", overall),
        size - lengths.piece);
  }
  return lengths;
}

// Draws the figures after the piece text: where the piece's figure changed, all go in one
// write, since a write costs more than its bytes.
void draw_figures(progress_line& line, std::string_view figures, std::size_t piece_length) {
  const std::size_t piece_offset = line.piece_text.size();
  if (shows(line, piece_offset, figures.substr(0, piece_length))) {
    draw(line, piece_offset + piece_length, figures.substr(piece_length));
  } else {
    draw(line, piece_offset, figures);
  }
}

// The rate so far and the time left at it, in a text of a fixed width, appended to
// `figures` after `length` bytes; gives the new length, the same where nothing is known
// yet or where the line would not fit.
template <std::size_t size>
std::size_t append_rate(const progress_line& line, std::array<char, size>& figures,
                        std::size_t length, std::int64_t done, std::int64_t total_size,
                        std::chrono::steady_clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - line.started).count();
  if (seconds <= 0 || done <= 0) return length;
  const double per_second = static_cast<double>(done) / seconds;
  const auto left = static_cast<long long>(static_cast<double>(total_size - done) / per_second);
  const std::size_t added = formatted_length(
      std::snprintf(figures.data() + length, size - length,
                    "  %7.1f MiB/s  %2lld:%02lld:%02lld left", per_second / 1048576.0,
                    std::min(left / 3600, 99LL), left / 60 % 60, left % 60),
      size - length);
  if (cells_of(line.piece_text) + length + added > line.width) return length;
  return length + added;
}

}  // namespace

progress_line progress_start() {
  std::fputs("\n", stdout);
  flush_standard_output();
  progress_line line;
  note_screen_changes();
  anchor(line, terminal_for_the_line());
  return line;
}

void progress_piece(progress_line& line, std::string_view shown_name) {
  take_piece_text(line, "Processing file", shown_name);
  follow_the_screen(line);
  if (!line.terminal.is_open()) return;
  draw(line, 0, line.piece_text);
}

void progress_chunk(progress_line& line, std::int64_t copied, std::int64_t piece_size,
                    std::int64_t earlier_pieces, std::int64_t total_size) {
  follow_the_screen(line);
  if (!line.terminal.is_open() || piece_size <= 0) return;
  std::array<char, 48> figures{};
  const figure_lengths lengths =
      format_percentages(figures, copied, piece_size, earlier_pieces, total_size);
  draw_figures(line, {figures.data(), lengths.both}, lengths.piece);
}

void progress_message(progress_line& line, bool ended_its_line) {
  if (!line.terminal.is_open() || !output_is_on_terminal()) return;
  line.moved = true;
  line.left_a_line_open = line.left_a_line_open || !ended_its_line;
}

progress_line split_progress_start(std::chrono::steady_clock::time_point now) {
  // The line goes where the cursor is once what the split printed is on the screen.
  flush_standard_output();
  progress_line line;
  line.on_cursor_row = true;
  line.started = now;
  note_screen_changes();
  // Each piece's listing line moves the cursor; the line is then found at each piece.
  if (!output_is_on_terminal()) anchor(line, terminal_for_the_line());
  return line;
}

void split_progress_piece(progress_line& line, std::string_view shown_name) {
  take_piece_text(line, "Writing piece", shown_name);
  // On the terminal, the listing line of the piece moved the cursor.
  if (output_is_on_terminal()) line.moved = true;
  follow_the_screen(line);
  if (!line.terminal.is_open()) return;
  draw(line, 0, line.piece_text);
}

void split_progress_step(progress_line& line, std::int64_t copied, std::int64_t piece_size,
                         std::int64_t earlier_pieces, std::int64_t total_size,
                         std::chrono::steady_clock::time_point now) {
  follow_the_screen(line);
  if (!line.terminal.is_open() || piece_size <= 0) return;
  std::array<char, 96> figures{};
  const figure_lengths lengths =
      format_percentages(figures, copied, piece_size, earlier_pieces, total_size);
  const std::size_t length =
      append_rate(line, figures, lengths.both, earlier_pieces + copied, total_size, now);
  draw_figures(line, {figures.data(), length}, lengths.piece);
}

void progress_clear(progress_line& line) {
  if (!line.terminal.is_open() || line.shown.empty()) return;
  erase_from(line.terminal.get(), {.row = line.row, .column = line.start_column}, line.sequence);
  line.shown.clear();
}
