#include "split.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "copy.h"
#include "file.h"
#include "interrupt.h"
#include "names.h"
#include "piece_numbers.h"
#include "report.h"
#include "standard_output.h"

namespace {

constexpr std::uint64_t most_pieces = 999;

// What the split will write, worked out before anything is.
struct split_plan {
  std::string stem;
  file_status input;
  std::uint64_t file_size = 0;
  std::uint64_t piece_size = 0;
  std::uint64_t pieces = 0;

  // The bytes piece `number` (from 1) is to hold: the piece size, and what is left for
  // the last.
  std::uint64_t planned_size(int number) const {
    return std::min(piece_size, file_size - static_cast<std::uint64_t>(number - 1) * piece_size);
  }
};

void report_piece_is_input(const std::string& name) {
  std::printf("%s is the input file itself! Aborting...\n", name.c_str());
}

// The files the split writes to: standard output and error, and each piece opened so far.
// A piece that leads to one of them would be written through.
class split_outputs {
 public:
  explicit split_outputs(std::uint64_t pieces) {
    files_.reserve(static_cast<std::size_t>(pieces) + 2);
    for (const int stream : {1, 2}) {
      if (const std::optional<file_identity> identity = identity_of_open_file(stream)) {
        files_.push_back(*identity);
      }
    }
  }

  // An identity the system could not tell (all zero) matches nothing.
  bool holds(const file_identity& identity) const {
    return identity != file_identity{} &&
           std::find(files_.begin(), files_.end(), identity) != files_.end();
  }
  void add(const file_identity& identity) {
    if (identity != file_identity{}) files_.push_back(identity);
  }

 private:
  std::vector<file_identity> files_;
};

void report_piece_is_an_output(const std::string& name) {
  std::printf("%s leads to a file this split writes! Aborting...\n", name.c_str());
}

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

// The plan, from the open input itself and its `status` as it was opened, not from a name
// that may lead elsewhere by the time it is opened; nothing when the split must not start
// (it has said why).
std::optional<split_plan> plan_split(const file_descriptor& input, const file_status& status,
                                     const char* input_name, std::uint64_t piece_size,
                                     std::string_view separators) {
  if (!input.is_open()) {
    report_system_error("error opening input file");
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
  // A directory opens for reading, and would give empty pieces.
  if (status.directory) {
    errno = EISDIR;
    report_system_error("error opening input file");
    return std::nullopt;
  }
  split_plan plan{.stem = strip_path(input_name, separators),
                  .input = status,
                  .file_size = file_size,
                  .piece_size = piece_size,
                  .pieces = file_size / piece_size + (file_size % piece_size != 0 ? 1 : 0)};
  if (plan.pieces > most_pieces) {
    std::printf("You will be ending up with over %" PRIu64
                " files, and I cannot handle more than 999... Perhaps you could choose a bigger "
                "output size?\n",
                plan.pieces);
    return std::nullopt;
  }
  if (const std::optional<std::string> name = piece_that_is_input(plan)) {
    report_piece_is_input(*name);
    return std::nullopt;
  }
  return plan;
}

// An opened piece, and what the split knows of it.
struct opened_piece {
  file_descriptor file;
  file_status status;      // as it was opened
  bool own_entry = false;  // the name's entry is the file itself, not a link to it
};

// Whether `name` is the entry of the opened piece itself, not a link to it nor a device or
// a pipe put there: only that is the split's to remove.
bool is_own_entry(const std::string& name, const file_status& opened) {
  const std::optional<file_status> by_name = status_of_entry(name.c_str());
  return by_name && by_name->regular && by_name->identity == opened.identity;
}

// Opens piece `name` and empties what an earlier run left in it, unless the name came to
// lead to the input since the plan, or leads to a file the split writes: the descriptor is
// the file that will be written, whatever the name does meanwhile. Not open when the split
// must stop (it has said why).
opened_piece create_piece(const std::string& name, const split_plan& plan, split_outputs& outputs) {
  // Where the name is free, the piece is a new, empty file of the split's own, which can
  // lead to nothing else: there is nothing to check and nothing to empty.
  opened_piece piece{.file = create_new_file(name.c_str()), .status = {}, .own_entry = true};
  const bool created = piece.file.is_open();
  if (!created && errno == EEXIST) {
    piece = {.file = open_for_writing(name.c_str()), .status = {}, .own_entry = false};
  }
  const std::optional<file_status> status =
      piece.file.is_open() ? status_of_open_file(piece.file.get()) : std::nullopt;
  if (!created && status && status->identity == plan.input.identity) {
    report_piece_is_input(name);
    return {};
  }
  if (!created && status && outputs.holds(status->identity)) {
    report_piece_is_an_output(name);
    return {};
  }
  // Only a regular file can be emptied; a device or a pipe under the name is written to.
  // A piece that is empty already is left so: emptying it would make ext4 write it out on
  // close.
  if (!status || (status->regular && status->size > 0 && !set_file_size(piece.file.get(), 0))) {
    report_system_error("error opening output file");
    return {};
  }
  outputs.add(status->identity);
  piece.status = *status;
  if (!created) piece.own_entry = is_own_entry(name, *status);
  return piece;
}

// Removes the piece that a failure left unfinished, when it is the split's own entry.
void remove_unfinished_piece(const std::string& name, const file_status& opened) {
  if (is_own_entry(name, opened)) (void)remove_entry(name.c_str());
}

// Creates piece `number`, lists it and copies its share of the input into it; whether it
// came out whole, or nothing when the split must stop (it has said why, and removed the
// piece when it could not be written).
std::optional<bool> write_piece(const split_plan& plan, int number, split_outputs& outputs,
                                copy_stream& stream, const operation_display& display) {
  const std::string name = piece_name(plan.stem, number);
  opened_piece piece = create_piece(name, plan, outputs);
  if (!piece.file.is_open()) return std::nullopt;
  // A signal that stops the split takes the unfinished piece with it.
  removal_on_interrupt removal;
  if (piece.own_entry) removal.watch(name.c_str());

  const std::uint64_t planned = plan.planned_size(number);
  const std::string shown = shorten_path(name);
  std::printf("%s\t\t\t%" PRIu64 " bytes\n", shown.c_str(), planned);
  // A split that is stopped then leaves a record of the pieces it began, wherever its
  // output goes.
  flush_standard_output();
  display.piece(shown);

  copy_to(stream, piece.file.get());
  const piece_copy share{.position = {.piece_size = static_cast<std::int64_t>(planned),
                                      .earlier_pieces = static_cast<std::int64_t>(
                                          static_cast<std::uint64_t>(number - 1) * plan.piece_size),
                                      .total_size = static_cast<std::int64_t>(plan.file_size)},
                         .available = planned,
                         .end_text = "EOF reached on input"};
  const piece_outcome outcome = copy_piece(stream, share, display);
  if (outcome == piece_outcome::write_failed || piece.file.close() != 0) {
    report_system_error("error writing output file");
    remove_unfinished_piece(name, piece.status);
    return std::nullopt;
  }
  return outcome == piece_outcome::whole;
}

// A piece numbered just past this split's last one is from an earlier split into more
// pieces, and a join would take it in after this split's pieces.
void warn_of_a_stale_piece(const split_plan& plan) {
  if (plan.pieces >= most_pieces) return;
  const std::string next = piece_name(plan.stem, static_cast<int>(plan.pieces) + 1);
  if (!status_of_name(next.c_str())) return;
  flush_standard_output();
  std::fprintf(stderr, "warning: %s is left from an earlier split; a join would take it in\n",
               next.c_str());
}

}  // namespace

int split_files(const char* input_name, std::uint64_t piece_size, std::string_view separators,
                const operation_display& display) {
  const copy_buffer buffer = take_copy_buffer();
  file_status input_status;
  const file_descriptor input = open_for_reading(input_name, input_status);
  const std::optional<split_plan> plan =
      plan_split(input, input_status, input_name, piece_size, separators);
  if (!plan) return 1;
  std::printf("Splitting %s into %" PRIu64 " pieces.\n", plan->stem.c_str(), plan->pieces);

  display.start();
  copy_stream stream{.buffer = buffer.get()};
  copy_from(stream, input.get(), plan->input.may_have_holes);
  split_outputs outputs(plan->pieces);
  bool all_whole = true;
  for (int number = 1; static_cast<std::uint64_t>(number) <= plan->pieces; ++number) {
    const std::optional<bool> whole = write_piece(*plan, number, outputs, stream, display);
    if (!whole) return 1;
    all_whole = all_whole && *whole;
  }
  warn_of_a_stale_piece(*plan);
  return all_whole ? 0 : 1;
}
