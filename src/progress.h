// The console build's progress line: the piece being joined and how far the join is,
// rewritten in place on the terminal one row above the cursor.
#pragma once

#include <cstdint>
#include <string_view>

/// What one join keeps of its progress line; nothing is drawn when no cursor was found.
struct progress_line {
  bool shown = false;
};

/// Start point: ends the current line on standard output, then finds the progress row.
progress_line progress_start();

/// Piece point: shows the display name of the piece about to be joined.
void progress_piece(progress_line& line, std::string_view shown_name);

/// Chunk point: shows the percentage of this piece and of the whole join copied so far.
void progress_chunk(progress_line& line, std::int64_t copied, std::int64_t piece_size,
                    std::int64_t earlier_pieces, std::int64_t total_size);
