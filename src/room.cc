/*
 * Estimates before a split or join how much room its output takes, and words the refusal or hint
 * when that room is lacking. A room_plan carries everything between the steps: room_for_pieces or
 * room_for_merged fills it from the directory's state at that moment, and the later functions only
 * read it. Two bounds serve two questions: the lower one, surely_taken, decides a refusal up
 * front, while the upper one, at_most_taken, decides whether a failure that came later is
 * explained by the numbers.
 */
#include "room.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "file.h"
#include "names.h"
#include "report.h"

namespace {

constexpr int last_piece_number = 999;

std::uint64_t whole_blocks_in(std::uint64_t bytes, std::uint64_t block) {
  return bytes / block * block;
}

// Both roundings need a block above zero: with blocks of 4096, 5000 bytes give 4096 as whole
// blocks and 8192 here.
std::uint64_t blocks_for(std::uint64_t bytes, std::uint64_t block) {
  return (bytes + block - 1) / block * block;
}

// `bytes` in the largest binary unit it holds one of, to a tenth, rounded up or down: a
// need is never shown smaller, nor what was free larger, than it was.
std::string amount_text(std::uint64_t bytes, bool round_up) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  std::size_t at = 0;
  std::uint64_t unit = 1024;
  // Stops at the last unit, so larger amounts stay in PiB with a whole part of 1024 or more.
  while (at + 1 < std::size(units) && bytes / unit >= 1024) {
    unit *= 1024;
    ++at;
  }
  std::uint64_t whole = bytes / unit;
  // Multiplying before the division keeps the tenth; the rest is below 2^50, so ten times it
  // cannot overflow.
  const std::uint64_t rest = bytes % unit * 10;
  std::uint64_t tenths = rest / unit;
  if (round_up && rest % unit != 0) ++tenths;
  // Rounding up can carry: 2047 bytes are 1 KiB and 1023 over, whose 9 tenths become 10, shown as
  // 2.0 KiB.
  if (tenths == 10) {
    ++whole;
    tenths = 0;
  }
  return std::to_string(whole) + "." + std::to_string(tenths) + " " + units[at];
}

// The pieces an earlier split left here from .001 on, which the new set replaces only once
// it is whole; and whether every name of the new set is free or a regular file, so that
// every piece is written into this directory's file system.
void look_at_earlier_pieces(room_plan& plan, const std::string& stem, std::uint64_t pieces) {
  const std::optional<piece_numbers> entries = numbers_beside(piece_name(stem, 1));
  int last_earlier = 0;
  for (int number = 1; number <= last_piece_number; ++number) {
    // Without a listing of the directory every number has to be looked up by itself.
    const bool may_be_there = !entries || entries->test(static_cast<std::size_t>(number));
    const std::string name = piece_name(stem, number);
    const std::optional<file_status> status =
        may_be_there ? status_of_entry(name.c_str()) : std::nullopt;
    const bool regular = status && status->regular;
    if (status && !regular && static_cast<std::uint64_t>(number) <= pieces) {
      plan.all_written_here = false;
    }
    // Counts only an unbroken run from .001: with .001 and .003 there, .003 adds nothing. The loop
    // still goes on past a gap up to `pieces`, to check the other names, and beyond `pieces` only
    // while the run lasts.
    if (regular && last_earlier == number - 1) {
      last_earlier = number;
      plan.earlier_holds += static_cast<std::uint64_t>(status->size);
    } else if (static_cast<std::uint64_t>(number) > pieces) {
      break;
    }
  }
  if (last_earlier == 0) return;
  plan.earlier = "the earlier set ";
  plan.earlier.append(piece_name(stem, 1));
  if (last_earlier > 1) plan.earlier.append(1, '-').append(piece_name(stem, last_earlier));
}

}  // namespace

room_plan room_for_pieces(const std::string& stem, std::uint64_t file_size,
                          std::uint64_t piece_size, std::uint64_t pieces, bool dense) {
  room_plan plan;
  plan.needed = file_size;
  plan.all_written_here = dense;
  plan.at_start = room_of_directory(".");
  // With no pieces, `pieces - 1` below would wrap around.
  if (!plan.at_start || pieces == 0) return plan;
  const std::uint64_t block = plan.at_start->block;
  // The caller's count must fit the size, or this wraps. 10000 bytes in 3 pieces of 4096 leave
  // 1808; with blocks of 4096 that is at least 8192 and at most 12288 bytes of room.
  const std::uint64_t last_size = file_size - (pieces - 1) * piece_size;
  plan.surely_taken =
      (pieces - 1) * whole_blocks_in(piece_size, block) + whole_blocks_in(last_size, block);
  plan.at_most_taken = (pieces - 1) * blocks_for(piece_size, block) + blocks_for(last_size, block);
  look_at_earlier_pieces(plan, stem, pieces);
  return plan;
}

room_plan room_for_merged(const std::string& directory, const std::string& merged_name,
                          std::uint64_t total, std::optional<std::uint64_t> replaced_size,
                          bool dense) {
  room_plan plan;
  plan.merged_name = merged_name;
  plan.needed = total;
  plan.all_written_here = dense;
  plan.at_start = room_of_directory(directory.c_str());
  if (!plan.at_start) return plan;
  plan.surely_taken = whole_blocks_in(total, plan.at_start->block);
  plan.at_most_taken = blocks_for(total, plan.at_start->block);
  // An empty replaced file holds no room worth telling of, so it is left out of the hint.
  if (replaced_size && *replaced_size > 0) {
    plan.earlier = merged_name;
    plan.earlier_holds = *replaced_size;
  }
  return plan;
}

// Without a reading of the file system, or with holes or a name that is no regular file, the
// answer is false and the run may try.
bool surely_does_not_fit(const room_plan& plan) {
  return plan.at_start && plan.at_start->counts_every_byte && plan.all_written_here &&
         plan.surely_taken > plan.at_start->most_free;
}

namespace {

// Needs `at_start` to be set; both callers see to that. For a split `earlier` already begins with
// "the earlier set", for a join it is the bare name, hence the different wordings.
void hint_room(const room_plan& plan) {
  const std::string needed = amount_text(plan.needed, true);
  const std::string free = amount_text(plan.at_start->free, false);
  const std::string held = amount_text(plan.earlier_holds, true);
  const std::string merged = name_on_errors(plan.merged_name);
  const std::string earlier = name_on_errors(plan.earlier);
  flush_standard_output();
  if (plan.merged_name.empty() && plan.earlier.empty()) {
    std::fprintf(stderr, "hint: the pieces need %s here; %s was free\n", needed.c_str(),
                 free.c_str());
  } else if (plan.merged_name.empty()) {
    std::fprintf(stderr,
                 "hint: the pieces need %s here; %s was free, and %s holds %s until it is "
                 "replaced\n",
                 needed.c_str(), free.c_str(), earlier.c_str(), held.c_str());
  } else if (plan.earlier.empty()) {
    std::fprintf(stderr, "hint: %s needs %s here; %s was free\n", merged.c_str(), needed.c_str(),
                 free.c_str());
  } else {
    std::fprintf(stderr,
                 "hint: %s needs %s here; %s was free, and the earlier %s holds %s until it is "
                 "replaced\n",
                 merged.c_str(), needed.c_str(), free.c_str(), earlier.c_str(), held.c_str());
  }
}

bool lack_of_room(int error) {
#ifdef EDQUOT
  if (error == EDQUOT) return true;
#endif
  return error == ENOSPC;
}

}  // namespace

// To be called only once surely_does_not_fit() has said yes, since the hint reads `at_start`
// unchecked.
void report_no_room(const room_plan& plan) {
  std::printf("Not enough room for %s here! Aborting...\n",
              plan.merged_name.empty() ? "the pieces" : name_on_output(plan.merged_name).c_str());
  hint_room(plan);
}

void hint_lack_of_room(const room_plan& plan, int error) {
  // Where what was free would have held the run, something else took the room, or a quota
  // or the count of files ran out: the numbers would not explain it.
  if (!lack_of_room(error) || !plan.at_start || plan.at_most_taken <= plan.at_start->free) return;
  hint_room(plan);
}
