// The console build's progress line: the text of the piece being joined or written and how
// far the operation is, which the terminal's row draws in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "display.h"
#include "terminal.h"

/// What becomes of the line where the operation prints during its copy.
enum class line_when_printing {
  /// The line stays at each clear point, with the figures it reached, and moves below each
  /// message printed under it.
  moves_below,
  /// The line is taken away at each clear point, before the operation prints, and comes back
  /// below what it printed: the listing line that each piece point follows, or a message.
  taken_away,
};

/// How an operation's line reads, where its row lies, and what it does where the operation
/// prints.
struct line_layout {
  /// The words before the piece's display name.
  const char* doing = "";
  row_placement placement = row_placement::above_cursor;
  /// Where the width allows, the rate since the start and the time left at it.
  bool shows_rate = false;
  line_when_printing when_printing = line_when_printing::moves_below;
};

/// The join's line, one row above the cursor, so that its messages go below it.
inline constexpr line_layout join_line{.doing = "Processing file",
                                       .placement = row_placement::above_cursor,
                                       .shows_rate = true,
                                       .when_printing = line_when_printing::moves_below};
/// The split's line, on the cursor's row below its listing, taken away before it prints.
inline constexpr line_layout split_line{.doing = "Writing piece",
                                        .placement = row_placement::at_cursor,
                                        .shows_rate = true,
                                        .when_printing = line_when_printing::taken_away};

/// What one operation keeps of its line.
struct progress_line {
  line_layout layout = join_line;
  screen_row row;
  /// When the operation began, for its rate.
  std::chrono::steady_clock::time_point started;
  /// The text of the current piece, which the figures follow.
  std::string piece_text;
  /// Where the last step stood, and the bytes of figures drawn after the piece text.
  copy_position last;
  std::size_t figures_drawn = 0;
};

/// Start point: once, when the operation's output is ready; finds the line's row.
progress_line progress_start(const line_layout& layout, std::chrono::steady_clock::time_point now);

/// Piece point: shows the display name of the piece about to be copied, named `piece_name`.
/// A line taken away when the operation prints follows the piece's listing line, printed
/// just before, to the row it left the cursor on.
void progress_piece(progress_line& line, std::string_view piece_name);

/// Step point: shows the percentage of this piece and of the whole operation copied so
/// far, and where the layout and the width allow, the rate since the start at which the
/// bytes reached their medium and the time left at it.
void progress_step(progress_line& line, const copy_position& at,
                   std::chrono::steady_clock::time_point now);

/// Writing-out point: shows the last step's percentages, and where the layout and the
/// width allow, "writing out" and the time the bytes still going out take at the rate.
void progress_writing_out(progress_line& line, std::chrono::steady_clock::time_point now);

/// Message point: the operation printed on standard output. A line that moves below its
/// messages does so before it is drawn again, if the message reached the line's terminal; a
/// line taken away was off the screen while it printed.
void progress_message(progress_line& line, bool ended_its_line);

/// Clear point: the operation may print next. The line is taken off the screen, to be drawn
/// again at the next point, or stays, settled, as its layout says.
void progress_clear(progress_line& line);

/// How a line that stays is left at its clear point: the last step's percentages alone, the
/// rate and the time left, which tell of the copy under way, taken away.
void progress_settle(progress_line& line);

/// Whether the line is drawn, so that the steps are worth pacing.
bool progress_shows(const progress_line& line);

/// a * b / divisor, rounded down; the divisor must not be 0, and the result must fit in 64
/// bits (it does whenever a <= divisor or b <= divisor). Exact even where the product needs
/// more than 64 bits.
std::uint64_t multiply_divide(std::uint64_t a, std::uint64_t b, std::uint64_t divisor);

/// The same by long division in 64-bit halves, for compilers without a 128-bit integer.
std::uint64_t multiply_divide_in_halves(std::uint64_t a, std::uint64_t b, std::uint64_t divisor);
