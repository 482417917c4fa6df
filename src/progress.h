// The console build's progress lines: the piece being joined or written and how far the
// operation is, rewritten in place on the terminal, the join's one row above the cursor,
// the split's on the cursor's own row.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "file.h"
#include "terminal.h"

/// What one operation keeps of its progress line. Without a terminal the line is not drawn.
struct progress_line {
  file_descriptor terminal;
  /// The split's line: on the cursor's row, standard output left as it is, and taken away
  /// before the split prints again.
  bool on_cursor_row = false;
  /// When the split began, for its rate.
  std::chrono::steady_clock::time_point started;
  std::uint16_t row = 0;
  std::uint16_t start_column = 0;
  /// Cells of the row from the start column on; text past it is clipped, not wrapped.
  std::uint16_t width = 0;
  /// The text of the piece being joined, which the percentages follow.
  std::string piece_text;
  /// What the row shows from the start column on, as far as this join wrote it; a byte
  /// never written holds '\0'. Writes that would change nothing are left out.
  std::string shown;
  /// Set when standard output moved the cursor on this terminal since the row was found,
  /// and when it left the cursor behind text on its row.
  bool moved = false;
  bool left_a_line_open = false;
  /// What one write sends to the terminal, kept so that no chunk allocates.
  std::string sequence;
  /// The answer to a question about the cursor that came too late, awaited to be dropped.
  late_answer late;
};

/// Start point: ends the current line on standard output, then finds the progress row.
progress_line progress_start();

/// Piece point: shows the display name of the piece about to be joined.
void progress_piece(progress_line& line, std::string_view shown_name);

/// Chunk point: shows the percentage of this piece and of the whole join copied so far.
void progress_chunk(progress_line& line, std::int64_t copied, std::int64_t piece_size,
                    std::int64_t earlier_pieces, std::int64_t total_size);

/// Message point: the join has printed a message on standard output; if that reached the
/// line's terminal, the line moves below it before it is drawn again.
void progress_message(progress_line& line, bool ended_its_line);

/// The split's start point: once, after its plan is printed. Standard output gets nothing.
progress_line split_progress_start(std::chrono::steady_clock::time_point now);

/// The split's piece point: after the listing line of the piece, shows its display name.
void split_progress_piece(progress_line& line, std::string_view shown_name);

/// The split's step point: shows the percentage of this piece and of the whole split, and
/// where the width allows, the rate since `line.started` and the time left at it.
void split_progress_step(progress_line& line, std::int64_t copied, std::int64_t piece_size,
                         std::int64_t earlier_pieces, std::int64_t total_size,
                         std::chrono::steady_clock::time_point now);

/// Takes the line off the screen, from its first cell to the screen's end, where a line
/// the terminal wrapped may have gone; it is drawn again at the next point.
void progress_clear(progress_line& line);
