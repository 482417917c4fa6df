#include "split.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "copy.h"
#include "file.h"
#include "interrupt.h"
#include "medium.h"
#include "names.h"
#include "report.h"
#include "workers.h"

namespace {

constexpr std::uint64_t most_pieces = 999;

// What the split will write, worked out before anything is.
struct split_plan {
  std::string stem;
  file_status input;
  std::uint64_t file_size = 0;
  std::uint64_t piece_size = 0;
  std::uint64_t pieces = 0;

  // Where in the input piece `number` (from 1) starts.
  std::uint64_t offset_of(int number) const {
    return static_cast<std::uint64_t>(number - 1) * piece_size;
  }
  // The bytes piece `number` is to hold: the piece size, and what is left for the last.
  std::uint64_t planned_size(int number) const {
    return std::min(piece_size, file_size - offset_of(number));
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

// Why a piece could not be had.
enum class refusal { none, is_input, is_an_output, cannot_open };

// An opened piece, and what the split knows of it; not open when it was refused.
struct opened_piece {
  file_descriptor file;
  file_status status;      // as it was opened
  bool own_entry = false;  // the name's entry is the file itself, not a link to it
  refusal refused = refusal::none;
  int error = 0;  // why it could not be opened
};

opened_piece refused_piece(refusal why) {
  return {.file = {}, .status = {}, .own_entry = false, .refused = why, .error = errno};
}

void report_refusal(const opened_piece& piece, const std::string& name) {
  switch (piece.refused) {
    case refusal::is_input:
      report_piece_is_input(name);
      return;
    case refusal::is_an_output:
      report_piece_is_an_output(name);
      return;
    case refusal::cannot_open:
      errno = piece.error;
      report_system_error("error opening output file");
      return;
    case refusal::none:
      return;
  }
}

// Whether `name` is the entry of the opened piece itself, not a link to it nor a device or
// a pipe put there: only that is the split's to remove.
bool is_own_entry(const std::string& name, const file_status& opened) {
  const std::optional<file_status> by_name = status_of_entry(name.c_str());
  return by_name && by_name->regular && by_name->identity == opened.identity;
}

// Creates piece `name` where the name is free: a new, empty file of the split's own,
// which can lead to nothing else, so there is nothing to check and nothing to empty.
// Refused with EEXIST where the name is taken.
opened_piece create_new_piece(const std::string& name, split_outputs& outputs) {
  opened_piece piece{.file = create_new_file(name.c_str()), .status = {}, .own_entry = true};
  const std::optional<file_status> status =
      piece.file.is_open() ? status_of_open_file(piece.file.get()) : std::nullopt;
  if (!status) return refused_piece(refusal::cannot_open);
  outputs.add(status->identity);
  piece.status = *status;
  return piece;
}

// Opens what the taken name `name` leads to and empties what an earlier run left in it,
// unless the name came to lead to the input since the plan, or leads to a file the split
// writes: the descriptor is the file that will be written, whatever the name does
// meanwhile.
opened_piece open_existing_piece(const std::string& name, const split_plan& plan,
                                 split_outputs& outputs) {
  opened_piece piece{.file = open_for_writing(name.c_str()), .status = {}, .own_entry = false};
  const std::optional<file_status> status =
      piece.file.is_open() ? status_of_open_file(piece.file.get()) : std::nullopt;
  if (status && status->identity == plan.input.identity) return refused_piece(refusal::is_input);
  if (status && outputs.holds(status->identity)) return refused_piece(refusal::is_an_output);
  // Only a regular file can be emptied; a device or a pipe under the name is written to.
  // A piece that is empty already is left so: emptying it would make ext4 write it out on
  // close.
  if (!status || (status->regular && status->size > 0 && !set_file_size(piece.file.get(), 0))) {
    return refused_piece(refusal::cannot_open);
  }
  outputs.add(status->identity);
  piece.status = *status;
  piece.own_entry = is_own_entry(name, *status);
  return piece;
}

// Piece `name`, new where its name is free and what the name leads to otherwise.
opened_piece create_piece(const std::string& name, const split_plan& plan, split_outputs& outputs) {
  opened_piece piece = create_new_piece(name, outputs);
  if (piece.refused == refusal::cannot_open && piece.error == EEXIST) {
    piece = open_existing_piece(name, plan, outputs);
  }
  return piece;
}

// Removes the piece that a failure left unfinished, when it is the split's own entry.
void remove_unfinished_piece(const std::string& name, const file_status& opened) {
  if (is_own_entry(name, opened)) (void)remove_entry(name.c_str());
}

// Prints the line of piece `number` and hands it to the display. A split that is stopped
// then leaves a record of the pieces it began, wherever its output goes.
void list_piece(const split_plan& plan, int number, const std::string& name,
                const operation_display& display) {
  const std::string shown = shorten_path(name);
  std::printf("%s\t\t\t%" PRIu64 " bytes\n", shown.c_str(), plan.planned_size(number));
  flush_standard_output();
  display.piece(shown);
}

// What piece `number` copies of the input, and where it stands in the whole.
piece_copy share_of(const split_plan& plan, int number) {
  const std::uint64_t planned = plan.planned_size(number);
  return {.position = {.piece_size = static_cast<std::int64_t>(planned),
                       .earlier_pieces = static_cast<std::int64_t>(plan.offset_of(number)),
                       .total_size = static_cast<std::int64_t>(plan.file_size)},
          .available = planned,
          .end_text = "EOF reached on input"};
}

// Lists the opened piece `number` and copies its share of the input into it; whether it
// came out whole, or nothing when the split must stop (it has said why, and removed the
// piece when it could not be written).
std::optional<bool> write_opened_piece(const split_plan& plan, int number, const std::string& name,
                                       opened_piece& piece, copy_stream& stream,
                                       const operation_display& display) {
  // A signal that stops the split takes the unfinished piece with it.
  removal_on_interrupt removal;
  if (piece.own_entry) removal.watch(name.c_str());
  list_piece(plan, number, name, display);

  copy_to(stream, piece.file.get());
  const piece_outcome outcome = copy_piece(stream, share_of(plan, number), display);
  if (outcome == piece_outcome::write_failed || piece.file.close() != 0) {
    report_system_error("error writing output file");
    remove_unfinished_piece(name, piece.status);
    return std::nullopt;
  }
  return outcome == piece_outcome::whole;
}

// Creates piece `number`, lists it and copies its share of the input into it; whether it
// came out whole, or nothing when the split must stop (it has said why).
std::optional<bool> write_piece(const split_plan& plan, int number, split_outputs& outputs,
                                copy_stream& stream, const operation_display& display) {
  const std::string name = piece_name(plan.stem, number);
  opened_piece piece = create_piece(name, plan, outputs);
  if (!piece.file.is_open()) {
    report_refusal(piece, name);
    return std::nullopt;
  }
  return write_opened_piece(plan, number, name, piece, stream, display);
}

// Writes every piece, one after another, on `stream`; whether every piece came out whole,
// or nothing when the split stopped (it has said why).
std::optional<bool> write_pieces_in_turn(const split_plan& plan, int first_number,
                                         split_outputs& outputs, copy_stream& stream,
                                         const operation_display& display) {
  bool all_whole = true;
  for (int number = first_number; static_cast<std::uint64_t>(number) <= plan.pieces; ++number) {
    const std::optional<bool> whole = write_piece(plan, number, outputs, stream, display);
    if (!whole) return std::nullopt;
    all_whole = all_whole && *whole;
  }
  return all_whole;
}

// ---- Several pieces at once: each worker copies pieces of its own on a stream of its
// own, while the split's thread opens the pieces, lists them in order and reports what
// they came to in order, so that what is printed and what is left are those of one
// stream. Where that cannot hold, the split's thread writes a piece itself.

// What one stream knows of its source after a piece.
struct source_state {
  std::int64_t offset = 0;
  bool ended = false;
  int error = 0;
};

// A piece written on a worker's thread. The worker sets what it came to, then `done`;
// the split's thread reads those only once it sees `done`.
struct piece_in_flight {
  int number = 0;
  std::string name;
  opened_piece piece;
  removal_on_interrupt removal;
  piece_copy share;
  step_sizing sizing = step_sizing::whole_range;
  std::atomic<std::uint64_t> copied{0};
  piece_result result;  // a failed close counts as a failed write
  source_state source_after;
  std::atomic<bool> done{false};

  bool failed() const { return result.outcome == piece_outcome::write_failed; }
};

constexpr int no_failure = std::numeric_limits<int>::max();

// The split's state while workers write its pieces.
struct wide_split {
  const split_plan& plan;
  int input;
  split_outputs& outputs;
  const operation_display& display;
  workers& pool;
  std::vector<copy_stream>& streams;  // one for each worker
  /// Every piece after this one stops where it is: a piece up to it failed.
  std::atomic<int> last_to_finish{no_failure};
  std::deque<piece_in_flight> flights{};  // in piece order
  bool all_whole = true;
  /// Where one stream would stand after the pieces reported so far, once one was short.
  std::optional<source_state> after_short{};
};

std::int64_t offset_of(const split_plan& plan, int number) {
  return static_cast<std::int64_t>(plan.offset_of(number));
}

// What a worker does with a piece: its share of the input, read where it lies.
void copy_in_flight(wide_split& split, piece_in_flight& flight, copy_stream& stream) {
  copy_from(stream, split.input, split.plan.input.may_have_holes,
            offset_of(split.plan, flight.number));
  copy_to(stream, flight.piece.file.get());
  stream.sizing = flight.sizing;
  try {
    flight.result = copy_piece_quietly(stream, flight.share, [&](std::uint64_t copied) {
      flight.copied.store(copied, std::memory_order_relaxed);
      return flight.number <= split.last_to_finish.load(std::memory_order_relaxed);
    });
  } catch (const std::bad_alloc&) {
    flight.result = {.outcome = piece_outcome::write_failed, .write_error = ENOMEM};
  }
  if (flight.result.outcome != piece_outcome::write_failed && flight.piece.file.close() != 0) {
    flight.result = {.outcome = piece_outcome::write_failed, .write_error = errno};
  }
  // Stopped where it was, since a piece before it failed.
  const bool cancelled = flight.number > split.last_to_finish.load(std::memory_order_relaxed);
  flight.source_after = {stream.from_offset, stream.source_ended, stream.source_error};
  // A piece that is done stays, whatever a signal does from now on.
  if (!flight.failed() && !cancelled) flight.removal.stop();
  flight.done.store(true, std::memory_order_release);
}

// Takes the opened piece `number` in flight, watched.
void watch_in_flight(wide_split& split, int number, const std::string& name, opened_piece piece) {
  piece_in_flight& flight = split.flights.emplace_back();
  flight.number = number;
  flight.name = name;
  flight.piece = std::move(piece);
  flight.share = share_of(split.plan, number);
  flight.removal.watch(flight.name.c_str());
}

// Lists the last piece taken in flight and hands it to the next free worker.
void send_in_flight(wide_split& split) {
  piece_in_flight& flight = split.flights.back();
  // The display's line goes before anything is printed, as after a piece in turn.
  split.display.clear();
  list_piece(split.plan, flight.number, flight.name, split.display);
  // Asked once the piece is listed: on the terminal, its listing line is what finds the row
  // of the progress line.
  flight.sizing = split.display.shows_steps() ? step_sizing::paced : step_sizing::whole_range;
  split.pool.run(
      [&split, &flight](unsigned worker) { copy_in_flight(split, flight, split.streams[worker]); });
}

// Shows where the pieces in flight stand together.
void show_flights(const wide_split& split) {
  if (split.flights.empty()) return;
  copy_position position{.earlier_pieces = offset_of(split.plan, split.flights.front().number),
                         .total_size = static_cast<std::int64_t>(split.plan.file_size)};
  for (const piece_in_flight& flight : split.flights) {
    position.copied += static_cast<std::int64_t>(flight.copied.load(std::memory_order_relaxed));
    position.piece_size += flight.share.position.piece_size;
  }
  split.display.step(position);
}

// Waits until a piece in flight ends, showing where they stand meanwhile where something
// shows it; a failure stops every piece after it.
void wait_for_a_flight(wide_split& split) {
  if (split.display.shows_steps()) {
    split.pool.wait_for_an_end(std::chrono::milliseconds(50));
    show_flights(split);
  } else {
    split.pool.wait_for_an_end(std::nullopt);
  }
  for (const piece_in_flight& flight : split.flights) {
    if (flight.done.load(std::memory_order_acquire) && flight.failed() &&
        flight.number - 1 < split.last_to_finish) {
      split.last_to_finish = flight.number - 1;
    }
  }
}

// The first failure in piece order: it is reported as one stream reports it, every piece
// after it stops where it is, and it and they are removed.
void stop_at_the_failure(wide_split& split) {
  const piece_in_flight& failed = split.flights.front();
  split.display.clear();
  errno = failed.result.write_error;
  report_system_error("error writing output file");
  split.last_to_finish = failed.number - 1;
  for (const piece_in_flight& flight : split.flights) {
    while (!flight.done.load(std::memory_order_acquire)) split.pool.wait_for_an_end(std::nullopt);
    remove_unfinished_piece(flight.name, flight.piece.status);
  }
  split.flights.clear();
}

// Reports the pieces at the front that have ended, in piece order; false when one failed
// and the split stopped (it has said why).
bool reap_flights(wide_split& split) {
  while (!split.flights.empty() && split.flights.front().done.load(std::memory_order_acquire)) {
    const piece_in_flight& flight = split.flights.front();
    if (flight.failed()) {
      stop_at_the_failure(split);
      return false;
    }
    if (flight.result.outcome == piece_outcome::short_read) {
      split.display.clear();
      report_short(flight.share, flight.result, split.display);
      split.all_whole = false;
      if (!split.after_short) split.after_short = flight.source_after;
    }
    if (split.after_short) {
      split.after_short->ended = split.after_short->ended || flight.source_after.ended;
      if (flight.source_after.error != 0) split.after_short->error = flight.source_after.error;
    }
    split.flights.pop_front();
  }
  return true;
}

// Waits for every piece in flight and reports them in order, and takes the display's line
// away; false when one failed.
bool land_every_flight(wide_split& split) {
  while (!split.flights.empty()) {
    if (!reap_flights(split)) return false;
    if (!split.flights.empty()) wait_for_a_flight(split);
  }
  split.display.clear();
  return true;
}

// Waits until a worker is free for another piece; false when a piece failed.
bool wait_for_room(wide_split& split) {
  for (;;) {
    if (!reap_flights(split)) return false;
    if (split.last_to_finish != no_failure) {
      // A piece failed: the first failure in piece order is found and reported there.
      (void)land_every_flight(split);
      return false;
    }
    if (split.flights.size() < split.pool.size()) return true;
    wait_for_a_flight(split);
  }
}

// Whether the input ends now before the pieces before piece `number` do: one of them will
// then come out short.
bool input_shrank_before(const wide_split& split, int number) {
  const std::int64_t end = end_of_open_file(split.input);
  return end >= 0 && end < offset_of(split.plan, number);
}

// Whether piece `name` may be begun while earlier pieces are still being written: where
// the name is free, or holds a file of that one name, as an earlier split leaves its
// pieces. A link or a device there waits for the earlier pieces, so that nothing kept
// elsewhere is emptied by a split that a failure before it would have stopped.
bool may_begin_early(const std::string& name) {
  const std::optional<file_status> entry = status_of_entry(name.c_str());
  return entry ? entry->regular && entry->links == 1 : errno == ENOENT;
}

// Opens piece `number`, named `name`, and takes it in flight where it can go, watched from
// the moment it exists: while other pieces are written, a signal may come in between and
// would leave it behind. Gives back what was opened where it cannot go; nothing, with
// `early` false, where it must wait for the pieces before it before it is opened.
std::optional<opened_piece> take_in_flight(wide_split& split, int number, const std::string& name,
                                           bool& early) {
  const interrupts_held held;
  opened_piece piece = create_new_piece(name, split.outputs);
  if (piece.refused == refusal::cannot_open && piece.error == EEXIST) {
    early = may_begin_early(name);
    if (!early) return std::nullopt;
    piece = open_existing_piece(name, split.plan, split.outputs);
  }
  if (piece.refused != refusal::none || !piece.own_entry || !piece.status.regular) return piece;
  watch_in_flight(split, number, name, std::move(piece));
  return std::nullopt;
}

enum class beginning { in_flight, here, stopped };

// Begins piece `number` in flight where it can be; otherwise leaves it to the split's
// thread, in `here` if it was opened already.
beginning begin_piece(wide_split& split, int number, std::optional<opened_piece>& here) {
  const std::string name = piece_name(split.plan.stem, number);
  bool early = true;
  std::optional<opened_piece> piece = take_in_flight(split, number, name, early);
  if (!piece && early) {
    send_in_flight(split);
    return beginning::in_flight;
  }
  if (piece && piece->refused != refusal::none) {
    // Reported as one stream would: after what the pieces before it came to.
    if (land_every_flight(split)) report_refusal(*piece, name);
    return beginning::stopped;
  }
  here = std::move(piece);
  return beginning::here;
}

// Writes piece `number` on the split's thread, once the pieces before it have ended, as
// one stream writes it. Whether it came out whole, or nothing when the split stopped.
std::optional<bool> write_here(wide_split& split, int number, std::optional<opened_piece>& piece,
                               copy_stream& stream) {
  if (!land_every_flight(split)) return std::nullopt;
  const std::optional<source_state> after = split.after_short;
  copy_from(stream, split.input, split.plan.input.may_have_holes,
            after ? after->offset : offset_of(split.plan, number));
  if (after) {
    stream.source_ended = after->ended;
    stream.source_error = after->error;
  }
  const std::optional<bool> whole =
      piece ? write_opened_piece(split.plan, number, piece_name(split.plan.stem, number), *piece,
                                 stream, split.display)
            : write_piece(split.plan, number, split.outputs, stream, split.display);
  return whole;
}

// Writes the pieces on the workers of `pool`; whether every piece came out whole, or
// nothing when the split stopped (it has said why).
std::optional<bool> write_pieces_side_by_side(const split_plan& plan, int input,
                                              split_outputs& outputs, copy_stream& stream,
                                              const operation_display& display, workers& pool) {
  std::vector<copy_stream> streams(pool.size());
  wide_split split{.plan = plan,
                   .input = input,
                   .outputs = outputs,
                   .display = display,
                   .pool = pool,
                   .streams = streams};
  for (int number = 1; static_cast<std::uint64_t>(number) <= plan.pieces; ++number) {
    if (!wait_for_room(split)) return std::nullopt;
    // Once the input ended early, the rest follows as one stream has it.
    const bool in_turn = split.after_short || input_shrank_before(split, number);
    std::optional<opened_piece> here;
    if (!in_turn) {
      const beginning begun = begin_piece(split, number, here);
      if (begun == beginning::stopped) return std::nullopt;
      if (begun == beginning::in_flight) continue;
    }
    const std::optional<bool> whole = write_here(split, number, here, stream);
    if (!whole) return std::nullopt;
    split.all_whole = split.all_whole && *whole;
    // Every later piece follows on `stream` too once the input is known to end early.
    if (in_turn || split.after_short || !*whole) {
      const std::optional<bool> rest =
          write_pieces_in_turn(plan, number + 1, outputs, stream, display);
      return rest ? std::optional(split.all_whole && *rest) : std::nullopt;
    }
  }
  if (!land_every_flight(split)) return std::nullopt;
  return split.all_whole;
}

// What the system tells of this split, for the decision how many pieces it writes at once.
split_facts facts_of(const split_plan& plan, int input) {
  split_facts facts{
      .piece_size = plan.piece_size, .piece_count = plan.pieces, .cores = cores_at_hand()};
  if (!may_go_wide(facts)) return facts;
  facts.source = medium_of_open_file(input);
  facts.pieces = medium_of_directory(".");
  return facts;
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
  std::optional<workers> pool;
  if (const unsigned streams = streams_for(facts_of(*plan, input.get())); streams > 1) {
    pool.emplace(streams);
  }
  const std::optional<bool> all_whole =
      pool && pool->size() > 0
          ? write_pieces_side_by_side(*plan, input.get(), outputs, stream, display, *pool)
          : write_pieces_in_turn(*plan, 1, outputs, stream, display);
  if (!all_whole) return 1;
  warn_of_a_stale_piece(*plan);
  return *all_whole ? 0 : 1;
}
