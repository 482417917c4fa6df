// What differs between the two programs, each of which brings its own definitions: the
// directory separators of base names and what the join shows at its four hand-over points.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "copy.h"

/// The directory separators of this program's base names.
std::string_view path_separators();

/// What one join shows of its progress; each program defines it.
struct join_display;
struct join_display_deleter {
  void operator()(join_display* display) const noexcept;
};
using join_display_handle = std::unique_ptr<join_display, join_display_deleter>;

/// Where the join stands after a chunk.
struct join_position {
  std::int64_t copied = 0;          // bytes copied of this piece
  std::int64_t piece_size = 0;      // as measured for this piece
  std::int64_t earlier_pieces = 0;  // sizes of the pieces before it
  std::int64_t total_size = 0;      // the complete size announced
};

/// Start point: once, after the merged file is created and before the first piece.
join_display_handle display_start();
/// Piece point: before each piece, with its display name.
void display_piece(join_display& display, std::string_view shown_name);
/// Chunk point: after each chunk of a piece.
void display_chunk(join_display& display, const join_position& position);
/// Message point: after the join printed a message on standard output during the copy,
/// which may or may not have ended its line.
void display_message(join_display& display, bool ended_its_line);
/// How big the join's copy steps are: paced while a line shows them, whole otherwise.
chunk_sizing join_chunk_sizing(const join_display& display);
