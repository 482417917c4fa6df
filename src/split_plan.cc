#include "split_plan.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "final_place.h"
#include "medium.h"
#include "names.h"
#include "report.h"

namespace {

// The first piece name that already leads to the input itself, through a symbolic or a
// hard link: opening it for writing would empty the input before it is read. Only a name
// that has an entry can, so only those are looked up where the directory tells.
std::optional<std::string> piece_that_is_input(const split_plan& plan) {
  const std::optional<piece_numbers> entries = numbers_beside(piece_name(plan.stem, 1));
  for (int number = 1; static_cast<std::uint64_t>(number) <= plan.pieces; ++number) {
    if (entries && !entries->test(static_cast<std::size_t>(number))) continue;
    std::string name = piece_name(plan.stem, number);
    const std::optional<file_status> status = status_of_name(name.c_str());
    if (status && status->identity == plan.input.identity) return name;
  }
  return std::nullopt;
}

// Where the input is something whose size cannot be known before it is read, which a split
// into pieces of a size needs.
void report_size_unknown(const std::string& what) {
  std::printf("The size of %s cannot be known: only a file or a disk can be split.\n",
              name_on_output(what).c_str());
}

// Why the input could not be opened: "-", where no file has that name, is taken for
// standard input, and a socket, which no open reads, for what it is.
void report_unopened_input(const char* input_name) {
  const int error = errno;
  if (error == ENOENT && std::string_view(input_name) == "-") {
    report_size_unknown("standard input");
    return;
  }
  if (const std::optional<file_status> there = status_of_name(input_name);
      there && there->size_unknown) {
    report_size_unknown(input_name);
    return;
  }
  errno = error;
  report_system_error("error opening input file");
}

}  // namespace

void report_piece_is_input(const std::string& name) {
  std::printf("%s is the input file itself! Aborting...\n", name_on_output(name).c_str());
}

std::optional<split_plan> plan_split(const file_descriptor& input, const file_status& status,
                                     const char* input_name, std::uint64_t piece_size,
                                     std::string_view separators) {
  if (!input.is_open()) {
    report_unopened_input(input_name);
    return std::nullopt;
  }
  // A directory opens for reading, and would give empty pieces; a pipe's or a terminal's
  // size, 0, says nothing of what it will give.
  if (status.directory) {
    errno = EISDIR;
    report_system_error("error opening input file");
    return std::nullopt;
  }
  if (status.size_unknown) {
    report_size_unknown(input_name);
    return std::nullopt;
  }
  const auto file_size = static_cast<std::uint64_t>(status.size);
  if (piece_size >= file_size) {
    std::fputs("Splitted filesize is same as size of the filename!\nTry using cp(1) instead...\n",
               stdout);
    return std::nullopt;
  }
  if (piece_size == 0) {
    std::fputs("Piece size must be at least one byte!\n", stdout);
    return std::nullopt;
  }
  split_plan plan{.stem = strip_path(input_name, separators),
                  .input = status,
                  .file_size = file_size,
                  .piece_size = piece_size,
                  .pieces = file_size / piece_size + (file_size % piece_size != 0 ? 1 : 0),
                  .room = {}};
  if (plan.pieces > most_pieces) {
    std::printf("You will be ending up with over %" PRIu64
                " files, and I cannot handle more than 999... Perhaps you could choose a bigger "
                "output size?\n",
                plan.pieces);
    hint_size_for_pieces(file_size, most_pieces);
    return std::nullopt;
  }
  if (const std::optional<std::uint64_t> largest = largest_file_in(".");
      largest && plan.piece_size > *largest) {
    std::printf("Pieces of %" PRIu64 " bytes do not fit here: a file holds at most %" PRIu64
                " bytes on this file system.\n",
                plan.piece_size, *largest);
    return std::nullopt;
  }
  if (const std::optional<std::string> name = piece_that_is_input(plan)) {
    report_piece_is_input(*name);
    return std::nullopt;
  }
  plan.room =
      room_for_pieces(plan.stem, file_size, piece_size, plan.pieces, !status.may_have_holes);
  if (surely_does_not_fit(plan.room)) {
    report_no_room(plan.room);
    return std::nullopt;
  }
  return plan;
}

std::vector<std::string> pieces_left_after(const split_plan& plan) {
  std::vector<std::string> left;
  for (auto number = static_cast<int>(plan.pieces) + 1; number <= static_cast<int>(most_pieces);
       ++number) {
    std::string name = piece_name(plan.stem, number);
    const std::optional<file_status> status = status_of_name(name.c_str());
    if (!status || !status->regular) break;
    left.push_back(std::move(name));
  }
  return left;
}

bool may_remove_pieces_left(const split_plan& plan) {
  for (const std::string& name : pieces_left_after(plan)) {
    if (!may_be_replaced(name, ".")) {
      report_system_error("error opening output file");
      return false;
    }
  }
  return true;
}
