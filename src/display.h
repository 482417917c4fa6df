// What a program shows while an operation copies. Each program's main builds one and hands
// it to the split or the join, which call it at their hand-over points; a point left as it
// is shows nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

/// Where an operation stands after a step of its copy.
struct copy_position {
  std::int64_t copied = 0;          // bytes copied of this piece
  std::int64_t piece_size = 0;      // as counted for this piece
  std::int64_t earlier_pieces = 0;  // sizes of the pieces before it
  std::int64_t total_size = 0;      // the complete size announced
  /// Of the bytes copied so far, this piece's and earlier ones', those not yet known to be
  /// on the medium: written, and still being written out.
  std::int64_t going_out = 0;
};

/// The hand-over points of one operation, in the order it reaches them.
struct operation_display {
  /// Start point: once, when the output is ready and before the first piece.
  std::function<void()> start = [] {};
  /// Piece point: before each piece, with its name; what shows it shortens it to its display
  /// name as it is shown there.
  std::function<void(std::string_view piece_name)> piece = [](std::string_view) {};
  /// Step point: after each step of a piece's copy.
  std::function<void(const copy_position&)> step = [](const copy_position&) {};
  /// Message point: the operation printed a message on standard output during the copy,
  /// which may or may not have ended its line.
  std::function<void(bool ended_its_line)> message = [](bool) {};
  /// Clear point: a piece's copy is over, and the operation may print next; what was drawn
  /// where that text goes is taken away. Also once the result is on its medium.
  std::function<void()> clear = [] {};
  /// Writing-out point: every piece's copy is over, and the operation waits until what it
  /// wrote is on its medium; the clear point follows once it is, or once that failed.
  std::function<void()> writing_out = [] {};
  /// Whether something shows each step: the copy then goes in paced steps, and in the
  /// fewest calls otherwise.
  std::function<bool()> shows_steps = [] { return false; };
};
