// What a split will write, worked out and checked before anything is written: the pieces,
// their sizes, the room they need, and the pieces an earlier split left past the last.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file.h"
#include "room.h"

/// The most pieces a split writes: three digits.
inline constexpr std::uint64_t most_pieces = 999;

/// What a split will write, worked out before anything is.
struct split_plan {
  std::string stem;
  file_status input;
  std::uint64_t file_size = 0;
  std::uint64_t piece_size = 0;
  std::uint64_t pieces = 0;
  room_plan room;

  /// Where in the input piece `number` (from 1) starts.
  std::uint64_t offset_of(int number) const {
    return static_cast<std::uint64_t>(number - 1) * piece_size;
  }
  /// The bytes piece `number` is to hold: the piece size, and what is left for the last.
  std::uint64_t planned_size(int number) const {
    return std::min(piece_size, file_size - offset_of(number));
  }
};

/// The plan of a split of the open `input`, from its `status` as it was opened, not from a
/// name that may lead elsewhere by the time it is opened; nothing when the split must not
/// start (it has said why).
std::optional<split_plan> plan_split(const file_descriptor& input, const file_status& status,
                                     const char* input_name, std::uint64_t piece_size,
                                     std::string_view separators);

/// Says that piece `name` leads to the input itself.
void report_piece_is_input(const std::string& name);

/// The run of pieces an earlier split into more pieces left after this split's last one, up
/// to the first number with no regular file: a join would take them in after this split's.
std::vector<std::string> pieces_left_after(const split_plan& plan);

/// Whether the pieces an earlier set left after this split's last one may be taken away, as
/// a piece of that name could be written; false when the split must not start (it has said
/// why).
bool may_remove_pieces_left(const split_plan& plan);
