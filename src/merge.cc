#include "merge.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>

#include "copy.h"
#include "display.h"
#include "file.h"
#include "names.h"
#include "output_file.h"
#include "report.h"

namespace {

constexpr int last_piece_number = 999;

void report_cannot_open(const std::string& merged_name) {
  std::printf("Could not open \"%s\" ", merged_name.c_str());
  report_system_error("");
}

void report_name_taken(const std::string& merged_name) {
  std::printf("%s already exists! Aborting...\n", merged_name.c_str());
}

// ---- Finding the run of pieces.

struct piece_run {
  int count = 0;
  std::int64_t total_size = 0;
};

// Scans every number up to the last for a gapless run of regular files.
std::optional<piece_run> find_pieces(const std::string& stem, int first_number) {
  piece_run run;
  std::string first_missing;
  for (int number = first_number; number <= last_piece_number; ++number) {
    const std::string name = piece_name(stem, number);
    struct stat status {};
    if (::stat(name.c_str(), &status) != 0) {
      if (number == first_number) {
        std::printf("Can't open %s\n", name.c_str());
        return std::nullopt;
      }
      if (first_missing.empty()) first_missing = name;
      continue;
    }
    if (!S_ISREG(status.st_mode)) {
      std::printf("Can't open `%s'\n", name.c_str());
      return std::nullopt;
    }
    if (!first_missing.empty()) {
      std::printf("Missing file `%s' !\n", first_missing.c_str());
      return std::nullopt;
    }
    ++run.count;
    run.total_size += status.st_size;
  }
  return run;
}

// ---- Copying.

enum class piece_outcome { whole, short_read, write_failed };

// Copies one piece of `position.piece_size` bytes, never more even if it grew since.
piece_outcome copy_piece(copy_stream& stream, join_display& display, join_position position) {
  const copy_outcome outcome = copy_exactly(stream, static_cast<std::uint64_t>(position.piece_size),
                                            [&](std::uint64_t copied) {
                                              position.copied = static_cast<std::int64_t>(copied);
                                              display_chunk(display, position);
                                              return true;
                                            });
  if (outcome.write_error != 0) {
    errno = outcome.write_error;
    return piece_outcome::write_failed;
  }
  if (!outcome.at_end && outcome.read_error == 0) return piece_outcome::whole;
  report_short_piece("EOF reached", outcome.at_end, outcome.read_error, outcome.copied);
  // Only the end-of-file report ends its line.
  display_message(display, outcome.at_end);
  return piece_outcome::short_read;
}

// Copies the run into `merged`; returns whether every piece was whole, or nothing when
// the join must stop (it has said why).
std::optional<bool> copy_pieces(const std::string& stem, int first_number, const piece_run& run,
                                int merged, char* buffer) {
  const join_display_handle display = display_start();
  join_position position{.total_size = run.total_size};
  bool all_whole = true;
  for (int number = first_number; number < first_number + run.count; ++number) {
    const std::string name = piece_name(stem, number);
    display_piece(*display, shorten_path(name));
    struct stat status {};
    if (::stat(name.c_str(), &status) != 0) {
      report_system_error("Unable to open input file");
      return std::nullopt;
    }
    const file_descriptor piece = open_for_reading(name.c_str());
    if (!piece.is_open()) {
      report_system_error("Unable to open input file");
      return std::nullopt;
    }
    copy_stream stream{.from = piece.get(), .to = merged, .buffer = buffer};
    position.piece_size = status.st_size;
    const piece_outcome outcome = copy_piece(stream, *display, position);
    if (outcome == piece_outcome::write_failed) {
      report_system_error("error writing output file");
      return std::nullopt;
    }
    all_whole = all_whole && outcome == piece_outcome::whole;
    position.earlier_pieces += status.st_size;
  }
  return all_whole;
}

}  // namespace

int merge(const char* first_piece, bool overwrite) {
  const copy_buffer buffer = take_copy_buffer();

  const std::optional<first_piece_name> given = read_first_piece_name(first_piece);
  if (!given) {
    std::fputs("Erroneous filename. Please supply the extension.\nMust end with .000 or .001\n",
               stdout);
    return 1;
  }
  const int first_number = given->number;
  const std::string stem(given->stem);
  const std::string merged_name = strip_path(stem, path_separators());

  const std::optional<piece_run> run = find_pieces(stem, first_number);
  if (!run) return 1;
  std::printf("Creating merged file `%s`.\nComplete size: %" PRId64 " in %d files.\n",
              merged_name.c_str(), run->total_size, run->count);

  struct stat status {};
  if (!overwrite && ::lstat(merged_name.c_str(), &status) == 0) {
    report_name_taken(merged_name);
    return 1;
  }
  if (merged_name.empty()) {
    errno = ENOENT;
    report_cannot_open(merged_name);
    return 1;
  }

  output_file merged;
  if (!merged.is_open()) {
    report_cannot_open(merged_name);
    return 1;
  }
  const std::optional<bool> all_whole =
      copy_pieces(stem, first_number, *run, merged.get(), buffer.get());
  if (!all_whole) return 1;
  if (merged.close() != 0) {
    report_system_error("error writing output file");
    return 1;
  }
  switch (give_final_name(merged, merged_name, overwrite)) {
    case naming::named:
      break;
    case naming::name_taken:
      report_name_taken(merged_name);
      return 1;
    case naming::failed:
      report_cannot_open(merged_name);
      return 1;
  }
  std::fputs("Done!\n", stdout);
  return *all_whole ? 0 : 1;
}
