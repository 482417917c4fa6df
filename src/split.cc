#include "split.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>

#include "copy.h"
#include "display.h"
#include "file.h"
#include "interrupt.h"
#include "names.h"
#include "report.h"

namespace {

constexpr std::uint64_t most_pieces = 999;

enum class piece_outcome { whole, short_read, write_failed, is_input };

// Once the input has ended or failed it stays so: every later piece ends after one chunk.
struct input_state {
  bool ended = false;
  int failure = 0;
};

// The first piece name that already leads to the input itself, through a symbolic or a
// hard link: opening it for writing would empty the input before it is read.
std::optional<std::string> piece_that_is_input(const std::string& stem, std::uint64_t pieces,
                                               const file_status& input) {
  for (int number = 1; static_cast<std::uint64_t>(number) <= pieces; ++number) {
    std::string name = piece_name(stem, number);
    const std::optional<file_status> status = status_of_name(name.c_str());
    if (status && status->identity == input.identity) return name;
  }
  return std::nullopt;
}

// Empties a piece left from an earlier run, unless the name came to lead to the input
// since the check: the descriptor, whose status is `opened`, is the file that will be
// written, whatever the name does meanwhile.
piece_outcome empty_piece(int piece, const std::optional<file_status>& opened,
                          const file_status& input) {
  if (!opened) return piece_outcome::write_failed;
  if (opened->identity == input.identity) return piece_outcome::is_input;
  // Only a regular file can be emptied; a device or a pipe under the name is written to.
  if (opened->regular && !set_file_size(piece, 0)) return piece_outcome::write_failed;
  return piece_outcome::whole;
}

// Whether `name` is the entry of the opened piece itself, not a link to it nor a device or
// a pipe put there: only that is the split's to remove.
bool is_own_entry(const std::string& name, const file_status& opened) {
  const std::optional<file_status> by_name = status_of_entry(name.c_str());
  return by_name && by_name->regular && by_name->identity == opened.identity;
}

// Copies the next `planned` bytes of the input into one piece.
piece_outcome copy_piece(copy_stream& stream, std::uint64_t planned, input_state& input) {
  const copy_outcome outcome = copy_exactly(
      stream, planned, [&](std::uint64_t) { return !input.ended && input.failure == 0; });
  if (outcome.write_error != 0) {
    errno = outcome.write_error;
    return piece_outcome::write_failed;
  }
  input.ended = input.ended || outcome.at_end;
  if (outcome.read_error != 0) input.failure = outcome.read_error;
  // An input that ended exactly where the piece does gave a whole piece.
  if (input.ended ? outcome.copied == planned : input.failure == 0) return piece_outcome::whole;
  report_short_piece("EOF reached on input", input.ended, input.failure, outcome.copied);
  return piece_outcome::short_read;
}

// A piece numbered just past this split's last one is from an earlier split into more
// pieces, and a join would take it in after this split's pieces.
void warn_of_a_stale_piece(const std::string& stem, std::uint64_t pieces) {
  if (pieces >= most_pieces) return;
  const std::string next = piece_name(stem, static_cast<int>(pieces) + 1);
  if (!status_of_name(next.c_str())) return;
  flush_standard_output();
  std::fprintf(stderr, "warning: %s is left from an earlier split; a join would take it in\n",
               next.c_str());
}

void report_piece_is_input(const std::string& name) {
  std::printf("%s is the input file itself! Aborting...\n", name.c_str());
}

}  // namespace

int split_files(const char* input_name, std::uint64_t piece_size) {
  const copy_buffer buffer = take_copy_buffer();

  // The refusals and the plan come from the open input itself, not from a name that may
  // lead elsewhere by the time it is opened.
  const file_descriptor input = open_for_reading(input_name);
  const std::optional<file_status> input_status =
      input.is_open() ? status_of_open_file(input.get()) : std::nullopt;
  if (!input_status) {
    report_system_error("error opening input file");
    return 1;
  }
  const auto file_size = static_cast<std::uint64_t>(input_status->size);
  if (piece_size >= file_size) {
    std::fputs("Splitted filesize is same as size of the filename!\nTry using cp(1) instead...\n",
               stdout);
    return 1;
  }
  if (piece_size == 0) {
    std::fputs("Piece size must be at least one byte!\n", stdout);
    return 1;
  }
  // A directory opens for reading, and would give empty pieces.
  if (input_status->directory) {
    errno = EISDIR;
    report_system_error("error opening input file");
    return 1;
  }

  const std::string stem = strip_path(input_name, path_separators());
  const std::uint64_t pieces = file_size / piece_size + (file_size % piece_size != 0 ? 1 : 0);
  if (pieces > most_pieces) {
    std::printf("You will be ending up with over %" PRIu64
                " files, and I cannot handle more than 999... Perhaps you could choose a bigger "
                "output size?\n",
                most_pieces);
    return 1;
  }
  if (const std::optional<std::string> name = piece_that_is_input(stem, pieces, *input_status)) {
    report_piece_is_input(*name);
    return 1;
  }
  std::printf("Splitting %s into %" PRIu64 " pieces.\n", stem.c_str(), pieces);

  std::uint64_t unassigned = file_size;
  std::uint64_t planned = piece_size;
  std::int64_t offset = 0;
  input_state reading;
  bool all_whole = true;
  for (int number = 1; static_cast<std::uint64_t>(number) <= pieces; ++number) {
    const std::string name = piece_name(stem, number);
    file_descriptor piece = open_for_writing(name.c_str());
    if (!piece.is_open()) {
      report_system_error("error opening output file");
      return 1;
    }
    const std::optional<file_status> opened = status_of_open_file(piece.get());
    piece_outcome outcome = empty_piece(piece.get(), opened, *input_status);
    if (outcome == piece_outcome::is_input) {
      report_piece_is_input(name);
      return 1;
    }
    if (outcome == piece_outcome::write_failed) {
      report_system_error("error opening output file");
      return 1;
    }
    // A signal that stops the split takes the unfinished piece with it.
    removal_on_interrupt removal;
    if (is_own_entry(name, *opened)) removal.watch(name.c_str());
    std::printf("%s\t\t\t%" PRIu64 " bytes\n", shorten_path(name).c_str(), planned);
    // A split that is stopped then leaves a record of the pieces it began, wherever its
    // output goes.
    flush_standard_output();

    copy_stream stream{
        .from = input.get(), .to = piece.get(), .from_offset = offset, .buffer = buffer.get()};
    outcome = copy_piece(stream, planned, reading);
    if (outcome == piece_outcome::write_failed || piece.close() != 0) {
      report_system_error("error writing output file");
      return 1;
    }
    all_whole = all_whole && outcome == piece_outcome::whole;
    offset = stream.from_offset;
    unassigned -= planned;
    planned = std::min(planned, unassigned);
  }
  warn_of_a_stale_piece(stem, pieces);
  return all_whole ? 0 : 1;
}
