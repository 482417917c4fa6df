// Room on the file system a run writes to: what the run needs there, what was free when it
// began, what an earlier result it replaces holds until then, and the words for a lack of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "medium.h"

/// What a run needs of the file system it writes to, and what that had when it began.
struct room_plan {
  std::string merged_name;   // the joined file's name; empty for the pieces of a split
  std::uint64_t needed = 0;  // the bytes the run writes
  /// The room those bytes take at least: the whole blocks of each file, what a file system
  /// that keeps small files beside their names may spare left out.
  std::uint64_t surely_taken = 0;
  /// The room they take at most: each file's bytes in whole blocks.
  std::uint64_t at_most_taken = 0;
  /// Every byte is written, into files on this file system: no hole is left, no name leads
  /// elsewhere.
  bool all_written_here = false;
  std::optional<file_system_room> at_start;
  std::string earlier;  // what it replaces once it is whole, which holds its room until then
  std::uint64_t earlier_holds = 0;
};

/// The room a split of `file_size` bytes into `pieces` pieces of `piece_size` (the last
/// holding what is left) named after `stem` needs in the current directory; `dense` when
/// the input has no holes.
room_plan room_for_pieces(const std::string& stem, std::uint64_t file_size,
                          std::uint64_t piece_size, std::uint64_t pieces, bool dense);

/// The room a join of `total` bytes needs in `directory`, where it is named `merged_name`
/// and replaces a file of `replaced_size` bytes, if any; `dense` when no piece has holes.
room_plan room_for_merged(const std::string& directory, const std::string& merged_name,
                          std::uint64_t total, std::optional<std::uint64_t> replaced_size,
                          bool dense);

/// Whether the run cannot fit, whatever it writes: its bytes take more room than was free
/// at all, on a file system that takes room for every byte.
bool surely_does_not_fit(const room_plan& plan);

/// The refusal of a run that surely does not fit, and its hint.
void report_no_room(const room_plan& plan);

/// After a failure for `error`: where it is a lack of room (ENOSPC, EDQUOT) that the
/// numbers explain, a hint with them.
void hint_lack_of_room(const room_plan& plan, int error);
