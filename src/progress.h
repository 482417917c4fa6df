// The console build's progress line: the piece being joined and how far the join is,
// rewritten in place on the terminal one row above the cursor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "file.h"
#include "terminal.h"

/// What one join keeps of its progress line. Without a terminal the line is not drawn.
struct progress_line {
  file_descriptor terminal;
  std::uint16_t row = 0;
  std::uint16_t start_column = 0;
  /// Cells of the row from the start column on; text past it is clipped, not wrapped.
  std::uint16_t width = 0;
  /// Where the cursor was when the row was found; unless something moved it, it is there.
  cursor_position cursor;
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
