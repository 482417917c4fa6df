#include "merge.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "copy.h"
#include "file.h"
#include "fresh_name.h"
#include "names.h"
#include "naming.h"
#include "output_file.h"
#include "report.h"
#include "room.h"
#include "signals.h"

namespace {

constexpr int last_piece_number = 999;

void report_cannot_open(const std::string& merged_name) {
  std::printf("Could not open \"%s\" ", name_on_output(merged_name).c_str());
  report_system_error("");
}

void report_name_taken(const std::string& merged_name) {
  std::printf("%s already exists! Aborting...\n", name_on_output(merged_name).c_str());
  hint_replacing(merged_name.c_str());
}

// ---- Finding the run of pieces.

struct piece_run {
  std::vector<std::int64_t> sizes;        // as counted, one for each piece in number order
  std::vector<file_identity> identities;  // the files the pieces' names lead to
  /// Each piece as the scan opened it, for the copy; not open where it could not be kept.
  std::vector<file_descriptor> files;
  std::vector<bool> may_have_holes;
  /// The sum of the sizes; nothing once it passes what a file can hold.
  std::optional<std::int64_t> total_size = 0;
  int count() const { return static_cast<int>(sizes.size()); }
  bool every_piece_open() const {
    return std::all_of(files.begin(), files.end(),
                       [](const file_descriptor& file) { return file.is_open(); });
  }
};

// Adds a piece's size to the run's total, which stays only while a file can hold it.
void add_size(piece_run& run, std::int64_t size) {
  if (run.total_size && size <= std::numeric_limits<std::int64_t>::max() - *run.total_size) {
    *run.total_size += size;
  } else {
    run.total_size.reset();
  }
}

void report_too_large() {
  std::fputs("The pieces add up to more than a file can hold.\n", stdout);
}

// Where the merged file's file system holds at most `largest` bytes in a file.
void report_too_large_here(std::uint64_t largest) {
  std::printf("The pieces add up to more than a file can hold on this file system: at most %" PRIu64
              " bytes.\n",
              largest);
}

// What a name of the run holds: nothing, an entry whose status cannot be had (a dangling
// link, a link loop, a link into a directory that cannot be entered), or a file. A name
// with no entry, the common case of the scan, costs one query.
enum class lookup { absent, unreadable, found };

lookup look_up(const entry_directory& directory, const std::string& name, file_status& status) {
  std::optional<file_status> entry = status_of_entry(directory, name);
  if (!entry) return errno == ENOENT || errno == ENOTDIR ? lookup::absent : lookup::unreadable;
  if (entry->link) entry = status_of_name(directory, name);
  if (!entry) return lookup::unreadable;
  status = *entry;
  return lookup::found;
}

// Opens a name that the directory's entries tell is there, its status from the open file;
// where it cannot be opened, what stands there is looked up.
lookup open_listed(const entry_directory& directory, const std::string& name, file_status& status,
                   file_descriptor& file) {
  file = open_for_reading(directory, name, status);
  return file.is_open() ? lookup::found : look_up(directory, name, status);
}

// Looks up a name that nothing tells is there, and opens it only where it is a file: most
// such names have no entry, and a lookup is all they cost.
lookup look_up_then_open(const entry_directory& directory, const std::string& name,
                         file_status& status, file_descriptor& file) {
  const lookup held = look_up(directory, name, status);
  if (held == lookup::found && status.regular) {
    file_status opened;
    file = open_for_reading(directory, name, opened);
    if (file.is_open()) status = opened;
  }
  return held;
}

// The descriptors the scan may keep open for the copy: one for each piece it may still
// find, where the limit of open files allows or can be raised to allow it, and never the
// last few, which the merged file and its naming need. A piece not kept is opened again
// by its name when its turn comes.
class kept_pieces {
 public:
  bool may_keep(int fd, int number) {
    if (!limit_) limit_ = raise_open_file_limit(fd + (last_piece_number - number + 1) + kept_free);
    return fd < *limit_ - kept_free;
  }

 private:
  static constexpr int kept_free = 16;
  std::optional<std::int64_t> limit_;
};

// Scans every number up to the last for a gapless run of regular files.
std::optional<piece_run> find_pieces(const entry_directory& directory, const std::string& stem,
                                     int first_number) {
  piece_run run;
  std::optional<int> first_missing;
  std::optional<piece_numbers> may_be_there;
  // Listed numbers that may be a link, a FIFO or a device: those are looked at before they
  // are opened, since opening a FIFO wakes its writer and opening a tape rewinds it.
  piece_numbers look_first;
  kept_pieces kept;
  for (int number = first_number; number <= last_piece_number; ++number) {
    const std::string name = piece_name(stem, number);
    // The first piece is always looked up, for the run to start or for its message.
    if (number == first_number + 1) may_be_there = numbers_beside(name, &look_first);
    file_status status;
    file_descriptor file;
    lookup held = lookup::absent;
    if (!may_be_there) {
      held = number == first_number ? open_listed(directory, name, status, file)
                                    : look_up_then_open(directory, name, status, file);
    } else if (may_be_there->test(static_cast<std::size_t>(number))) {
      held = look_first.test(static_cast<std::size_t>(number))
                 ? look_up_then_open(directory, name, status, file)
                 : open_listed(directory, name, status, file);
    }
    if (held != lookup::found && number == first_number) {
      std::printf("Can't open %s\n", name_on_output(name).c_str());
      return std::nullopt;
    }
    // Only a name with no entry at all makes a gap: what stands there cannot be read.
    if (held == lookup::unreadable || (held == lookup::found && !status.regular)) {
      std::printf("Can't open `%s'\n", name_on_output(name).c_str());
      return std::nullopt;
    }
    if (held == lookup::absent) {
      if (!first_missing) first_missing = number;
      continue;
    }
    if (first_missing) {
      std::printf("Missing file `%s' !\n",
                  name_on_output(piece_name(stem, *first_missing)).c_str());
      return std::nullopt;
    }
    if (file.is_open() && !kept.may_keep(file.get(), number)) file.close();
    run.sizes.push_back(status.size);
    run.identities.push_back(status.identity);
    run.files.push_back(std::move(file));
    run.may_have_holes.push_back(status.may_have_holes);
    add_size(run, status.size);
  }
  return run;
}

// ---- What the sizes of the run tell.

// Warns of what no split by size makes, one line for each kind: a piece before the last of
// another size than the first (the first such), a last piece larger than the first or
// empty, and a .000 left out of a join begun at .001. Sets cut by lines or by count are
// made so and still join. The sizes cannot tell a piece swapped for one of the same size,
// nor a stale piece of an older set where the newer one's last piece is whole: a split
// over an older set takes those away. Whether it warned.
bool warn_of_an_odd_run(const entry_directory& directory, const std::string& stem, int first_number,
                        const piece_run& run, bool overwrite) {
  bool warned = false;
  const std::string first_name = piece_name(stem, first_number);
  const std::int64_t first_size = run.sizes.front();
  const int last = run.count() - 1;
  for (int index = 1; index < last; ++index) {
    const std::int64_t size = run.sizes[static_cast<std::size_t>(index)];
    if (size == first_size) continue;
    flush_standard_output();
    std::fprintf(stderr,
                 "warning: %s holds %" PRId64 " bytes where %s holds %" PRId64
                 ": a split by size makes every piece but the last the same size\n",
                 name_on_errors(piece_name(stem, first_number + index)).c_str(), size,
                 name_on_errors(first_name).c_str(), first_size);
    warned = true;
    break;
  }
  const std::string last_name = piece_name(stem, first_number + last);
  const std::int64_t last_size = run.sizes.back();
  if (last_size == 0) {
    flush_standard_output();
    std::fprintf(stderr, "warning: %s is empty: a split by size makes no empty piece\n",
                 name_on_errors(last_name).c_str());
    warned = true;
  } else if (last_size > first_size) {
    flush_standard_output();
    std::fprintf(stderr,
                 "warning: %s holds %" PRId64 " bytes where %s holds %" PRId64
                 ": a split by size makes no piece larger than the first\n",
                 name_on_errors(last_name).c_str(), last_size, name_on_errors(first_name).c_str(),
                 first_size);
    warned = true;
  }
  if (first_number == 1) {
    const std::string zeroth = piece_name(stem, 0);
    const std::optional<file_status> status = status_of_name(directory, zeroth);
    if (status && status->regular) {
      flush_standard_output();
      std::fprintf(stderr, "warning: %s is left out: this join starts at %s\n",
                   name_on_errors(zeroth).c_str(), name_on_errors(first_name).c_str());
      std::fprintf(stderr, "hint: use %s %s to join from it\n", overwrite ? "-J" : "-j",
                   name_on_errors(zeroth).c_str());
      warned = true;
    }
  }
  return warned;
}

// The refusal of -J to replace a file with a run warned of.
void refuse_to_replace_with_an_odd_run(const std::string& merged_name) {
  std::printf("Some pieces are not as a split by size makes them: %s was kept as it was.\n",
              name_on_output(merged_name).c_str());
  flush_standard_output();
  std::fputs("hint: join them with -j in another directory to look at what they give\n", stderr);
}

// ---- Copying.

// Opens a piece without waiting for the writer of a FIFO, and makes sure on the open
// descriptor that it is still a regular file; gives its status now. Not open on failure,
// with errno telling why.
file_descriptor open_piece(const entry_directory& directory, const std::string& name,
                           file_status& status) {
  file_descriptor piece = open_for_reading(directory, name, status);
  if (!piece.is_open()) return {};
  if (!status.regular) {
    errno = status.directory ? EISDIR : EINVAL;
    return {};
  }
  return piece;
}

// The piece at `index` of the run, open for its copy, and its status: the file the scan
// measured where it was kept open, otherwise what its name leads to now. Not open on
// failure, with errno telling why.
file_descriptor open_in_turn(const entry_directory& directory, const std::string& name,
                             piece_run& run, std::size_t index, file_status& status) {
  if (!run.files[index].is_open()) {
    file_descriptor piece = open_piece(directory, name, status);
    // Another file under the name is no piece of the set the scan measured: that one is
    // gone. A file's number may pass to a file made after it went, but rarely with its size.
    if (piece.is_open() &&
        (status.identity != run.identities[index] || status.size != run.sizes[index])) {
      errno = ENOENT;
      return {};
    }
    return piece;
  }
  status.size = run.sizes[index];
  status.may_have_holes = run.may_have_holes[index];
  return std::move(run.files[index]);
}

// Copies the run into `merged`, which has `room` to be written in; returns whether every
// piece was whole, or nothing when the join must stop (it has said why).
std::optional<bool> copy_pieces(const entry_directory& directory, const std::string& stem,
                                int first_number, piece_run& run, int merged, char* buffer,
                                const room_plan& room, const operation_display& display) {
  display.start();
  copy_stream stream{.buffer = buffer};
  copy_to(stream, merged);
  copy_position position{.total_size = *run.total_size};
  bool all_whole = true;
  for (int index = 0; index < run.count(); ++index) {
    const std::string name = piece_name(stem, first_number + index);
    display.piece(name);
    file_status now;
    const file_descriptor piece =
        open_in_turn(directory, name, run, static_cast<std::size_t>(index), now);
    if (!piece.is_open()) {
      report_system_error("Unable to open input file");
      return std::nullopt;
    }
    copy_from(stream, piece.get(), now.may_have_holes);
    position.piece_size = run.sizes[static_cast<std::size_t>(index)];
    // A piece gives the size counted for it, and never more than it holds now: the merged
    // file never exceeds the total announced.
    const piece_outcome outcome = copy_piece(stream,
                                             {.position = position,
                                              .available = static_cast<std::uint64_t>(now.size),
                                              .end_text = "EOF reached"},
                                             display);
    if (outcome == piece_outcome::write_failed) {
      const int error = errno;
      report_system_error("error writing output file");
      hint_lack_of_room(room, error);
      return std::nullopt;
    }
    all_whole = all_whole && outcome == piece_outcome::whole;
    position.earlier_pieces += position.piece_size;
  }
  return all_whole;
}

// ---- The merged file.

// Where the merged file is to be named, and what it replaces, or nothing when the join
// must stop before anything is written (it has said why).
std::optional<final_place> place_merged_file(const std::string& merged_name, bool overwrite,
                                             const piece_run& run) {
  // A name the system refuses is refused as such, though the system may find another
  // file under it.
  std::optional<final_place> place = find_final_place(merged_name, overwrite);
  if (!place) {
    report_cannot_open(merged_name);
    return std::nullopt;
  }
  if (!overwrite && status_of_entry(merged_name.c_str())) {
    report_name_taken(merged_name);
    return std::nullopt;
  }
  // A link that leads to a piece would have the piece replaced by the whole.
  const bool through_link = place->name != merged_name;
  if (through_link && place->replaced &&
      std::find(run.identities.begin(), run.identities.end(), place->replaced->identity) !=
          run.identities.end()) {
    std::printf("%s leads to one of the pieces! Aborting...\n",
                name_on_output(merged_name).c_str());
    return std::nullopt;
  }
  if (const std::optional<std::uint64_t> largest = largest_file_in(place->directory.c_str());
      largest && static_cast<std::uint64_t>(*run.total_size) > *largest) {
    report_too_large_here(*largest);
    return std::nullopt;
  }
  return place;
}

// Names the finished file; returns the exit status. A damaged file takes only a free name:
// it never replaces one that may be whole.
int name_merged_file(output_file& merged, const std::string& merged_name, const final_place& place,
                     bool overwrite, bool all_whole) {
  // A signal that comes during the naming acts once the join has said how it ended.
  const interrupts_held held;
  switch (name_file(merged, place, overwrite && all_whole)) {
    case name_outcome::named:
      std::fputs("Done!\n", stdout);
      flush_standard_output();
      return all_whole ? 0 : 1;
    case name_outcome::not_on_medium:
      report_system_error("error writing output file");
      return 1;
    case name_outcome::name_taken:
      if (overwrite) {
        std::printf("Some pieces were incomplete: %s was kept as it was.\n",
                    name_on_output(merged_name).c_str());
      } else {
        report_name_taken(merged_name);
      }
      return 1;
    case name_outcome::not_named:
      report_cannot_open(merged_name);
      return 1;
  }
  return 1;
}

}  // namespace

int merge(const char* first_piece, bool overwrite, std::string_view separators,
          const operation_display& display) {
  const copy_buffer buffer = take_copy_buffer();

  const std::optional<first_piece_name> given = read_first_piece_name(first_piece);
  if (!given) {
    std::fputs("Erroneous filename. Please supply the extension.\nMust end with .000 or .001\n",
               stdout);
    hint_first_piece(first_piece);
    return 1;
  }
  const int first_number = given->number;
  const std::string stem(given->stem);
  // The characters between the full stop and the first number are not looked at.
  if (const std::string own_name = piece_name(stem, first_number); own_name != first_piece) {
    hint_read_as_set(first_piece, own_name.c_str());
  }
  const std::string merged_name = strip_path(stem, separators);

  // Every piece is found in the directory as it was when the join began.
  const entry_directory pieces_directory(stem);
  // No split names a set there while the pieces are found, nor while one of them is still to
  // be opened by its name.
  std::optional<directory_lock> set_held(std::in_place, stem, directory_lock::kind::shared);
  std::optional<piece_run> run = find_pieces(pieces_directory, stem, first_number);
  if (!run) return 1;
  if (run->every_piece_open()) set_held.reset();
  if (!run->total_size) {
    report_too_large();
    return 1;
  }
  std::printf("Creating merged file `%s`.\nComplete size: %" PRId64 " in %d files.\n",
              name_on_output(merged_name).c_str(), *run->total_size, run->count());
  const bool odd = warn_of_an_odd_run(pieces_directory, stem, first_number, *run, overwrite);

  const std::optional<final_place> place = place_merged_file(merged_name, overwrite, *run);
  if (!place) return 1;
  if (odd && place->replaced) {
    refuse_to_replace_with_an_odd_run(merged_name);
    return 1;
  }
  const room_plan room = room_for_merged(
      place->directory, merged_name, static_cast<std::uint64_t>(*run->total_size),
      place->replaced ? std::optional<std::uint64_t>(place->replaced->size) : std::nullopt,
      std::none_of(run->may_have_holes.begin(), run->may_have_holes.end(),
                   [](bool holes) { return holes; }));
  if (surely_does_not_fit(room)) {
    report_no_room(room);
    return 1;
  }
  output_file merged(place->directory, join_prefix);
  // A regular file it replaces lends the merged file its mode and owner from the start.
  if (!merged.is_open() || !take_after_replaced_file(merged, *place)) {
    report_cannot_open(merged_name);
    return 1;
  }
  const std::optional<bool> all_whole = copy_pieces(pieces_directory, stem, first_number, *run,
                                                    merged.get(), buffer.get(), room, display);
  if (!all_whole) return 1;
  // The line stays, telling of the wait, until the last bytes are on the medium.
  display.writing_out();
  const bool written = merged.end_writing() == 0 && merged.make_durable();
  const int error = errno;
  display.clear();
  if (!written) {
    errno = error;
    report_system_error("error writing output file");
    hint_lack_of_room(room, error);
    return 1;
  }
  return name_merged_file(merged, merged_name, *place, overwrite, *all_whole);
}
