#include "split.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "copy.h"
#include "file.h"
#include "fresh_name.h"
#include "medium.h"
#include "names.h"
#include "naming.h"
#include "output_file.h"
#include "report.h"
#include "room.h"
#include "signals.h"
#include "split_plan.h"
#include "workers.h"

namespace {

// Where a piece is named: its directory, told by identity, and its name there, so that two
// piece names that lead to one place are told apart from the words of the paths.
struct place_key {
  file_identity directory;
  std::string name;
  bool operator==(const place_key&) const = default;
};

// `here` is the current directory's identity, asked once for the pieces named there.
place_key key_of(const final_place& place, const file_identity& here) {
  const std::size_t last = place.name.find_last_of(system_path_separators());
  const std::optional<file_status> directory =
      place.directory == "." ? std::nullopt : status_of_name(place.directory.c_str());
  return {.directory = place.directory == "." ? here
                       : directory            ? directory->identity
                                              : file_identity{},
          .name = last == std::string::npos ? place.name : place.name.substr(last + 1)};
}

// The files the split writes to or replaces: standard output and error, each file a piece
// begun so far replaces or is written into, and where those pieces are named. A piece that
// leads to one of them would be written through, or named over another piece.
class split_outputs {
 public:
  explicit split_outputs(std::uint64_t pieces) {
    files_.reserve(static_cast<std::size_t>(pieces) + 2);
    places_.reserve(static_cast<std::size_t>(pieces));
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
  bool holds(const place_key& place) const {
    return std::find(places_.begin(), places_.end(), place) != places_.end();
  }
  void add(const file_identity& identity) {
    if (identity != file_identity{}) files_.push_back(identity);
  }
  void add(place_key place) { places_.push_back(std::move(place)); }

 private:
  std::vector<file_identity> files_;
  std::vector<place_key> places_;
};

void report_piece_is_an_output(const std::string& name) {
  std::printf("%s leads to a file this split writes! Aborting...\n", name_on_output(name).c_str());
}

// Why a piece could not be begun: not yet, where it must wait for the pieces being written
// (it is written in place, after them) or for a descriptor one of them holds, or for good.
enum class refusal { none, not_yet, no_descriptor, is_input, is_an_output, cannot_open };

void report_refusal(refusal why, int error, const std::string& name) {
  switch (why) {
    case refusal::is_input:
      report_piece_is_input(name);
      return;
    case refusal::is_an_output:
      report_piece_is_an_output(name);
      return;
    case refusal::no_descriptor:
    case refusal::cannot_open:
      errno = error;
      report_system_error("error opening output file");
      return;
    case refusal::none:
    case refusal::not_yet:
      return;
  }
}

// Where one stream stands in its source after a piece.
struct source_state {
  std::int64_t offset = 0;
  bool ended = false;
  int error = 0;
};

// What a piece is written into, once it could be begun.
struct piece_target {
  /// Where it is named once every piece is whole; none for a device or a FIFO under its
  /// name, which is written where it is.
  std::optional<final_place> place;
  std::unique_ptr<output_file> output;  // the file written until it is named
  file_descriptor in_place;             // the device or FIFO
  refusal refused = refusal::none;
  int error = 0;  // why it could not be begun
};

piece_target refused_target(refusal why) {
  return {.place = std::nullopt, .output = nullptr, .in_place = {}, .refused = why, .error = errno};
}

// A failed open or look-up: for the lack of a descriptor, which a piece being written gives
// back once it ends, or for good; errno tells why.
piece_target target_not_opened() {
  return refused_target(errno == EMFILE || errno == ENFILE ? refusal::no_descriptor
                                                           : refusal::cannot_open);
}

// One piece, from its beginning until it is named. Its copy sets what it came to, then
// `done`; the split's thread reads those only once it sees `done`.
struct piece {
  int number = 0;
  std::string name;
  piece_target target;
  piece_copy share;
  source_state start;       // where its copy starts reading
  bool follows_on = false;  // it starts where the piece before it ended, as one stream does
  step_sizing sizing = step_sizing::whole_range;
  std::atomic<std::uint64_t> copied{0};
  /// What its copy stream has written and not yet seen on the medium, this piece's bytes
  /// and the pieces' before it on that stream.
  std::atomic<std::uint64_t> going_out{0};
  piece_result result;  // a failed close counts as a failed write
  source_state after;
  std::atomic<bool> done{false};

  int descriptor() const { return target.output ? target.output->get() : target.in_place.get(); }
  bool failed() const { return result.outcome == piece_outcome::write_failed; }
  bool holds_a_descriptor() const { return target.output && target.output->is_open(); }
};

// How the pieces' copies run; the split's loop is the same whichever runs them. One stream
// copies each piece on the split's own thread as it is begun, and shows its steps as they
// end; workers copy up to one piece each and hold one more queued for each, while the
// split's thread shows where they stand as it waits for one to end.
struct piece_runner {
  /// The most pieces begun and not yet reported.
  std::size_t most_begun = 1;
  /// Copies piece `p`, or hands it to the worker that will.
  std::function<void(piece& p)> start;
  /// Waits until a piece handed over ends.
  std::function<void()> wait_for_an_end;
};

constexpr int no_failure = std::numeric_limits<int>::max();

// Descriptors kept for the input, the standard streams, the directories and links looked
// at, beside the pieces.
constexpr std::uint64_t spare_descriptors = 16;

// The split while its pieces are written, as many at once as its runner takes. The split's
// thread checks and opens the pieces, lists them in order and reports what they came to in
// order, so that what is printed is what one stream prints.
struct split_run {
  const split_plan& plan;
  int input;
  split_outputs& outputs;
  const operation_display& display;
  piece_runner runner{};
  /// How many finished pieces may keep their descriptors open.
  std::uint64_t most_held = 0;
  /// Every piece after this one stops where it is: a piece up to it failed.
  std::atomic<int> last_to_finish{no_failure};
  std::deque<piece> pieces{};  // in piece order, every one begun
  std::size_t reported = 0;    // the pieces at the front whose outcome was reported
  std::uint64_t held = 0;      // finished pieces that keep a descriptor
  bool stopped = false;        // a failure was reported
  bool all_whole = true;
  bool line_shown = false;       // the display showed a piece or a step since it was last cleared
  std::int64_t shown_up_to = 0;  // where in the input the last step shown stood
  /// Where one stream stands, once a piece came out short: every later piece follows on.
  std::optional<source_state> one_stream{};
  /// What the current directory, where most pieces are named, is known to be and to allow.
  file_identity here{};
  directory_answer here_allows{};
};

std::size_t pieces_being_written(const split_run& run) {
  return run.pieces.size() - run.reported;
}

// The display's line goes before anything is printed: while pieces are written in
// parallel, it stays as each one ends, for the others.
void take_line_away(split_run& run) {
  if (!run.line_shown) return;
  run.display.clear();
  run.line_shown = false;
}

// Prints the line of piece `number` and hands it to the display. A split that is stopped
// then leaves a record of the pieces it began, wherever its output goes.
void list_piece(split_run& run, int number, const std::string& name) {
  take_line_away(run);
  std::printf("%s\t\t\t%" PRIu64 " bytes\n", shorten_path(name_on_output(name)).c_str(),
              run.plan.planned_size(number));
  flush_standard_output();
  run.display.piece(name);
  run.line_shown = true;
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

std::int64_t offset_of(const split_plan& plan, int number) {
  return static_cast<std::int64_t>(plan.offset_of(number));
}

// Shows where the pieces being written stand together.
void show_progress(split_run& run) {
  if (pieces_being_written(run) == 0) return;
  copy_position position{.earlier_pieces = offset_of(run.plan, run.pieces[run.reported].number),
                         .total_size = static_cast<std::int64_t>(run.plan.file_size)};
  for (std::size_t index = run.reported; index < run.pieces.size(); ++index) {
    const piece& p = run.pieces[index];
    position.copied += static_cast<std::int64_t>(p.copied.load(std::memory_order_relaxed));
    position.going_out += static_cast<std::int64_t>(p.going_out.load(std::memory_order_relaxed));
    position.piece_size += p.share.position.piece_size;
  }
  run.display.step(position);
  run.line_shown = true;
  run.shown_up_to = position.earlier_pieces + position.copied;
}

// Shows where the last piece ended, before it is reported, where the last step shown stood
// short of it: pieces written in parallel may end between two of the steps shown as the
// split waits, and the line keeps the last step's figures while the pieces go out.
void show_the_end(split_run& run, const piece& last) {
  if (last.number != static_cast<int>(run.plan.pieces) || !run.display.shows_steps()) return;
  const auto end = offset_of(run.plan, last.number) +
                   static_cast<std::int64_t>(last.copied.load(std::memory_order_relaxed));
  if (run.shown_up_to < end) show_progress(run);
}

// Copies a piece: its share of the input, read where it lies, and the file's close, where
// a write may still fail. `after_step` runs after each step of the copy.
template <typename AfterStep>
void copy_piece_of(split_run& run, piece& p, copy_stream& stream, AfterStep after_step) {
  copy_from(stream, run.input, run.plan.input.may_have_holes, p.start.offset);
  stream.source_ended = p.start.ended;
  stream.source_error = p.start.error;
  copy_to(stream, p.descriptor(), p.target.output ? p.target.output->reporting() : std::nullopt);
  stream.sizing = p.sizing;
  try {
    p.result = copy_piece_quietly(stream, p.share, [&](std::uint64_t copied) {
      p.copied.store(copied, std::memory_order_relaxed);
      p.going_out.store(bytes_going_out(stream), std::memory_order_relaxed);
      after_step();
      return p.number <= run.last_to_finish.load(std::memory_order_relaxed);
    });
  } catch (const std::bad_alloc&) {
    p.result = {.outcome = piece_outcome::write_failed, .write_error = ENOMEM};
  }
  if (!p.failed()) {
    const int closed = p.target.output ? p.target.output->end_writing() : p.target.in_place.close();
    if (closed != 0) p.result = {.outcome = piece_outcome::write_failed, .write_error = errno};
  }
  p.after = {stream.from_offset, stream.source_ended, stream.source_error};
  p.done.store(true, std::memory_order_release);
}

// The most pieces begun and not yet reported with `streams` of them written in parallel.
std::size_t most_begun_with(unsigned streams) {
  return streams < 2 ? 1 : 2 * std::size_t{streams};
}

// Each piece copied on the split's own thread as it is begun, through `stream`, with its
// steps shown as they end: every piece begun has ended before the split's thread waits.
piece_runner runner_on_this_thread(split_run& run, copy_stream& stream) {
  return {.most_begun = 1,
          .start = [&run, &stream](
                       piece& p) { copy_piece_of(run, p, stream, [&run] { show_progress(run); }); },
          .wait_for_an_end = [] {}};
}

// Each piece copied on the next free worker of `pool`, through that worker's own stream of
// `copies`; the split's thread shows where they stand while it waits, where something
// shows it.
piece_runner runner_on_workers(split_run& run, workers& pool, std::vector<copy_stream>& copies) {
  return {.most_begun = most_begun_with(pool.size()),
          .start =
              [&run, &pool, &copies](piece& p) {
                pool.run([&run, &p, &copies](unsigned worker) {
                  copy_piece_of(run, p, copies[worker], [] {});
                });
              },
          .wait_for_an_end =
              [&run, &pool] {
                if (!run.display.shows_steps()) {
                  pool.wait_for_an_end(std::nullopt);
                  return;
                }
                pool.wait_for_an_end(std::chrono::milliseconds(50));
                show_progress(run);
              }};
}

// Waits until a piece ends; a failure stops every piece after it.
void wait_for_a_piece(split_run& run) {
  run.runner.wait_for_an_end();
  for (std::size_t index = run.reported; index < run.pieces.size(); ++index) {
    const piece& p = run.pieces[index];
    if (p.done.load(std::memory_order_acquire) && p.failed() && p.number - 1 < run.last_to_finish) {
      run.last_to_finish = p.number - 1;
    }
  }
}

// The first failure in piece order: it is reported as one stream reports it, and every
// piece after it stops where it is. Nothing is named: the files written go with the run.
void stop_at_the_failure(split_run& run, const piece& failed) {
  take_line_away(run);
  errno = failed.result.write_error;
  report_system_error("error writing output file");
  hint_lack_of_room(run.plan.room, failed.result.write_error);
  run.last_to_finish = failed.number - 1;
  run.stopped = true;
  for (const piece& p : run.pieces) {
    while (!p.done.load(std::memory_order_acquire)) run.runner.wait_for_an_end();
  }
}

// Closes the finished pieces that keep a descriptor, each under a hidden temporary name
// from now on; whether one was.
bool close_finished_pieces(split_run& run) {
  bool freed = false;
  for (std::size_t index = 0; index < run.reported; ++index) {
    piece& p = run.pieces[index];
    if (p.holds_a_descriptor() && p.target.output->close_until_named()) {
      --run.held;
      freed = true;
    }
  }
  return freed;
}

// Where a piece that ended leaves one stream: once one came out short, every later piece
// starts where the one before it ended.
void follow_on(split_run& run, const piece& p) {
  if (p.follows_on || (!run.one_stream && p.result.outcome == piece_outcome::short_read)) {
    run.one_stream = p.after;
    return;
  }
  if (!run.one_stream) return;
  run.one_stream->ended = run.one_stream->ended || p.after.ended;
  if (p.after.error != 0) run.one_stream->error = p.after.error;
}

// Reports the pieces at the front that have ended, in piece order, without waiting; false
// when one failed and the split stopped (it has said why).
bool report_ended_pieces(split_run& run) {
  while (!run.stopped && pieces_being_written(run) > 0 &&
         run.pieces[run.reported].done.load(std::memory_order_acquire)) {
    piece& p = run.pieces[run.reported];
    if (p.failed()) {
      stop_at_the_failure(run, p);
      break;
    }
    show_the_end(run, p);
    ++run.reported;
    if (p.result.outcome == piece_outcome::short_read) {
      take_line_away(run);
      report_short(p.share, p.result, run.display);
      run.all_whole = false;
    }
    follow_on(run, p);
    if (p.holds_a_descriptor()) {
      ++run.held;
      if (run.held > run.most_held && p.target.output->close_until_named()) --run.held;
    }
  }
  return !run.stopped;
}

// Waits for every piece begun and reports them in order, the display's line taken away
// after them; false when one failed.
bool wait_for_every_piece(split_run& run) {
  while (report_ended_pieces(run) && pieces_being_written(run) > 0) wait_for_a_piece(run);
  take_line_away(run);
  return !run.stopped;
}

// A device or a FIFO under piece name `name`, opened as the name's open for writing opens
// it, once no piece is being written: it is written where it is, in order.
piece_target open_in_place(split_run& run, const std::string& name) {
  if (pieces_being_written(run) > 0) return refused_target(refusal::not_yet);
  piece_target target;
  target.in_place = open_for_writing(name.c_str());
  const std::optional<file_status> status =
      target.in_place.is_open() ? status_of_open_file(target.in_place.get()) : std::nullopt;
  if (!status) return target_not_opened();
  if (status->identity == run.plan.input.identity) return refused_target(refusal::is_input);
  if (run.outputs.holds(status->identity)) return refused_target(refusal::is_an_output);
  run.outputs.add(status->identity);
  return target;
}

// Finds where piece `name` is to be named and makes the file it is written into there,
// with the mode and owner of the file it replaces; refused where opening the name for
// writing would fail, and where the name leads to the input or to a file this split writes.
piece_target begin_piece_file(split_run& run, const std::string& name) {
  // Most piece names are free: one look-up tells so, and there is nothing to follow, to
  // write in place or to replace.
  const bool name_is_free = !status_of_entry(name.c_str()) && errno == ENOENT;
  if (!name_is_free) {
    const std::optional<file_status> there = status_of_name(name.c_str());
    if (there && !there->regular && !there->directory) return open_in_place(run, name);
  }
  std::optional<final_place> place =
      name_is_free ? final_place_of_entry(name, std::nullopt) : find_final_place(name, true);
  if (!place) return target_not_opened();
  if (place->replaced && place->replaced->identity == run.plan.input.identity) {
    return refused_target(refusal::is_input);
  }
  place_key key = key_of(*place, run.here);
  if ((place->replaced && run.outputs.holds(place->replaced->identity)) || run.outputs.holds(key)) {
    return refused_target(refusal::is_an_output);
  }
  if (!name_is_free && !may_make_or_replace(place->name.c_str())) {
    return refused_target(refusal::cannot_open);
  }
  auto output = std::make_unique<output_file>(place->directory, piece_prefix,
                                              place->directory == "." ? &run.here_allows : nullptr);
  if (!output->is_open()) return target_not_opened();
  if (!take_after_replaced_file(*output, *place)) return refused_target(refusal::cannot_open);
  if (place->replaced) run.outputs.add(place->replaced->identity);
  run.outputs.add(std::move(key));
  return {.place = std::move(place), .output = std::move(output), .in_place = {}};
}

// Whether the input ends now before the pieces before piece `number` do: one of them will
// then come out short.
bool input_shrank_before(const split_run& run, int number) {
  const std::int64_t end = end_of_open_file(run.input);
  return end >= 0 && end < offset_of(run.plan, number);
}

// Whether piece `number` may be begun now: none failed, and fewer pieces are being written
// than the runner takes. Once the input ends early, the rest follows one piece at a time,
// as one stream reads it.
bool room_for_piece(const split_run& run, int number) {
  const std::size_t being_written = pieces_being_written(run);
  if (run.last_to_finish != no_failure || being_written >= run.runner.most_begun) return false;
  return being_written == 0 || (!run.one_stream && !input_shrank_before(run, number));
}

// Checks and opens piece `number`, lists it and hands it to the runner; why it was not,
// with the refusal's error kept in `error`.
refusal begin_piece(split_run& run, int number, int& error) {
  const std::string name = piece_name(run.plan.stem, number);
  piece_target target = begin_piece_file(run, name);
  if (target.refused != refusal::none) {
    error = target.error;
    return target.refused;
  }
  piece& p = run.pieces.emplace_back();
  p.number = number;
  p.name = name;
  p.target = std::move(target);
  p.share = share_of(run.plan, number);
  p.follows_on = run.one_stream.has_value();
  p.start = run.one_stream ? *run.one_stream : source_state{.offset = offset_of(run.plan, number)};
  list_piece(run, number, name);
  // Asked once the piece is listed: on the terminal, its listing line is what finds the row
  // of the progress line.
  p.sizing = run.display.shows_steps() ? step_sizing::paced : step_sizing::whole_range;
  run.runner.start(p);
  return refusal::none;
}

// The split's loop: reports the pieces that have ended, begins the next where there is
// room for it, and otherwise waits for one to end. A refusal is reported as one stream
// would, after what the pieces before it came to. False when the split stopped (it has
// said why).
bool write_every_piece(split_run& run) {
  for (int number = 1; static_cast<std::uint64_t>(number) <= run.plan.pieces;) {
    if (!report_ended_pieces(run)) return false;
    if (room_for_piece(run, number)) {
      int error = 0;
      const refusal refused = begin_piece(run, number, error);
      if (refused == refusal::none) {
        ++number;
        continue;
      }
      // A descriptor a finished piece gave up is tried at once; one being written gives
      // its up as it ends.
      if (refused == refusal::no_descriptor && close_finished_pieces(run)) continue;
      const bool waits = refused == refusal::not_yet ||
                         (refused == refusal::no_descriptor && pieces_being_written(run) > 0);
      if (!waits) {
        if (wait_for_every_piece(run)) {
          report_refusal(refused, error, piece_name(run.plan.stem, number));
        }
        return false;
      }
    }
    wait_for_a_piece(run);
  }
  return wait_for_every_piece(run);
}

// The most pieces synced at once at the end. Each sync waits for its device to flush, and
// the block layer merges the flushes of syncs that wait together, so that many pieces
// synced at once cost little more than one; synced one after another, each costs a flush.
constexpr unsigned most_syncs_at_once = 16;

// The pieces synced together, what each sync failed with (0 where it did not), and where
// the threads that sync them stand.
struct syncs_together {
  const std::vector<piece*>& pieces;
  std::vector<int>& errors;
  std::atomic<std::size_t> next{0};
  std::atomic<unsigned> ended{0};
};

// Syncs the files of `work`'s pieces on `pool`'s threads, each taking the next piece in
// turn. Each job holds one reference, which the job's own storage holds without allocating.
void sync_together(syncs_together& work, workers& pool) {
  const unsigned jobs = pool.size();
  for (unsigned job = 0; job < jobs; ++job) {
    pool.run([&work](unsigned /*thread*/) {
      for (std::size_t index = work.next++; index < work.pieces.size(); index = work.next++) {
        if (!work.pieces[index]->target.output->make_durable()) work.errors[index] = errno;
      }
      work.ended.fetch_add(1, std::memory_order_release);
    });
  }
  while (work.ended.load(std::memory_order_acquire) < jobs) pool.wait_for_an_end(std::nullopt);
}

// Waits until every piece's data is on its medium, so that a power cut after the naming
// cannot leave pieces named that the system had not yet written; false when one failed
// (it has said why, for the first in piece order), and nothing is named. The pieces are
// synced together on threads of their own; on memory nothing needs it.
bool make_every_piece_durable(split_run& run) {
  std::vector<piece*> unsynced;
  for (piece& p : run.pieces) {
    if (p.target.output && p.target.output->may_need_sync()) unsynced.push_back(&p);
  }
  if (unsynced.empty()) return true;
  // The line stays, telling of the wait, until the last bytes are on the medium.
  run.display.writing_out();
  run.line_shown = true;
  workers syncers(
      static_cast<unsigned>(std::min<std::size_t>(unsynced.size(), most_syncs_at_once)));
  std::vector<int> errors(unsynced.size(), 0);
  syncs_together work{.pieces = unsynced, .errors = errors};
  sync_together(work, syncers);
  take_line_away(run);
  for (const int error : errors) {
    if (error != 0) {
      errno = error;
      report_system_error("error writing output file");
      hint_lack_of_room(run.plan.room, error);
      return false;
    }
  }
  return true;
}

// Says which pieces of an earlier set the naming took away: one, or the first and the last.
void note_removed(const std::vector<std::string>& removed) {
  if (removed.empty()) return;
  flush_standard_output();
  const std::string which =
      removed.size() == 1 ? removed.front() : removed.front() + " to " + removed.back();
  std::fprintf(stderr, "note: removed %s, left from an earlier split\n",
               name_on_errors(which).c_str());
}

// Names every piece, once all are whole and on their medium, over the earlier set of the
// same name, whose pieces past this split's last go with it; on a failure the earlier set
// stays as it was. No other split names a set here meanwhile. A signal that comes during
// the naming acts once it is over and said so.
bool name_every_piece(split_run& run) {
  const directory_lock lock(piece_name(run.plan.stem, 1), directory_lock::kind::exclusive);
  const interrupts_held held;
  std::vector<file_to_name> set;
  for (const piece& p : run.pieces) {
    if (p.target.output) set.push_back({.file = p.target.output.get(), .place = &*p.target.place});
  }
  const std::vector<std::string> removed = pieces_left_after(run.plan);
  switch (name_set(set, removed, lock)) {
    case name_outcome::named:
      note_removed(removed);
      flush_standard_output();
      return true;
    case name_outcome::not_on_medium:
      report_system_error("error writing output file");
      return false;
    case name_outcome::name_taken:
    case name_outcome::not_named:
      report_system_error("error opening output file");
      return false;
  }
  return false;
}

// How many finished pieces may keep their descriptors, the limit of open files raised for
// every piece where the system lets it, and the room for them made while the split's is
// the only thread.
std::uint64_t pieces_kept_open(const split_plan& plan, int input, unsigned streams) {
  const std::uint64_t beside_pieces = most_begun_with(streams) + spare_descriptors;
  const std::uint64_t wanted = plan.pieces + beside_pieces;
  const auto allowed =
      static_cast<std::uint64_t>(raise_open_file_limit(static_cast<std::int64_t>(wanted)));
  make_room_for_descriptors(input, static_cast<std::int64_t>(std::min(wanted, allowed)));
  return allowed > beside_pieces ? allowed - beside_pieces : 0;
}

// Writes every piece, `streams` of them in parallel, and names them once all are whole;
// whether every piece came out whole, or nothing when the split stopped (it has said why).
// The first stream copies through `buffer`; every other takes its own.
std::optional<bool> split_into_pieces(const split_plan& plan, int input, split_outputs& outputs,
                                      char* buffer, const operation_display& display,
                                      unsigned streams) {
  split_run run{.plan = plan,
                .input = input,
                .outputs = outputs,
                .display = display,
                .most_held = pieces_kept_open(plan, input, streams)};
  if (const std::optional<file_status> here = status_of_name(".")) run.here = here->identity;
  workers pool(streams);
  // Each stream has its buffer before it starts, so that no worker allocates.
  std::vector<copy_stream> copies(pool.size());
  copies.front().buffer = buffer;
  std::for_each(copies.begin() + 1, copies.end(), give_buffer);
  run.runner = streams > 1 ? runner_on_workers(run, pool, copies)
                           : runner_on_this_thread(run, copies.front());
  if (!write_every_piece(run) || !make_every_piece_durable(run) || !name_every_piece(run)) {
    return std::nullopt;
  }
  return run.all_whole;
}

// What the system tells of this split, for the decision how many pieces it writes in parallel.
split_facts facts_of(const split_plan& plan, int input) {
  split_facts facts{
      .piece_size = plan.piece_size, .piece_count = plan.pieces, .cores = cores_at_hand()};
  if (!may_write_in_parallel(facts)) return facts;
  facts.source = medium_of_open_file(input);
  facts.pieces = medium_of_directory(".");
  return facts;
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
  std::printf("Splitting %s into %" PRIu64 " pieces.\n", name_on_output(plan->stem).c_str(),
              plan->pieces);
  if (!may_remove_pieces_left(*plan)) return 1;

  display.start();
  split_outputs outputs(plan->pieces);
  const unsigned streams = streams_for(facts_of(*plan, input.get()));
  const std::optional<bool> all_whole =
      split_into_pieces(*plan, input.get(), outputs, buffer.get(), display, streams);
  if (!all_whole) return 1;
  return *all_whole ? 0 : 1;
}
