// The copy engine: moves the data of a source to a destination inside the kernel where the
// file systems allow it, through one page-aligned buffer where they do not, and leaves the
// source's holes as holes instead of copying their zeros. A copy goes in steps: a stretch
// of data moved in one or more calls, or a hole passed over.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <optional>

#include "display.h"
#include "file.h"
#include "medium.h"

/// The size of the first paced step; the display follows step by step.
inline constexpr std::size_t first_paced_step = std::size_t{8} << 20;
/// The copy buffer each copy stream takes once; reads go into its start.
inline constexpr std::size_t copy_buffer_size = 524288;
/// The most one read asks for, and so one write: larger writes make ext4 take larger
/// page-cache folios, which on a virtual machine whose host took back free memory cost a
/// fault for each page they clear. Only the pages a read fills are ever touched.
inline constexpr std::size_t largest_read = 131072;

/// The copy buffer's alignment: the kernel copies through an unaligned buffer far more slowly.
inline constexpr std::align_val_t copy_buffer_alignment{4096};

struct aligned_deleter {
  void operator()(char* p) const noexcept { ::operator delete(p, copy_buffer_alignment); }
};
using copy_buffer = std::unique_ptr<char, aligned_deleter>;

/// Takes a page-aligned copy buffer; throws std::bad_alloc when there is no memory.
copy_buffer take_copy_buffer();

/// How a source and a destination move bytes; each falls back to the next when refused.
enum class copy_method { kernel_copy, send_file, read_write };

/// What the copy method of an operation depends on: whether each side's file system has no
/// copy of its own, so that the kernel's copy moves its pages through a pipe.
struct copy_sides {
  bool source_through_pages = false;
  bool destination_through_pages = false;
};

/// The method an operation's copy starts with: the buffer's reads and writes where both
/// sides copy only through their pages (ext4's and tmpfs's kernel copy go through a pipe of
/// small pages, slower than the buffer), the kernel's copy everywhere else.
copy_method method_for(copy_sides sides);

/// How much one step asks for.
enum class step_sizing {
  whole_range,  // the whole rest of each data range: the fewest calls, where nothing is shown
  paced,        // steps that grow while they finish quickly and shrink when they take long
};

/// A stretch of a destination whose writing out was begun and not yet waited for.
struct going_out_window {
  int to = -1;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::uint64_t bytes = 0;  // written in it, its holes left out
};

/// The copy of one operation: the source is read at an explicit offset, the destination
/// written at its file position, so a fallback can happen mid-file. It lives as long as the
/// operation, turned to each new piece with copy_from() or copy_to(), so that what it
/// learns of the method and the pace holds for every piece.
struct copy_stream {
  int from = -1;
  int to = -1;
  std::int64_t from_offset = 0;
  /// The buffer of the reads and writes; a stream without one takes one the first time it
  /// falls back to them, which throws std::bad_alloc when there is no memory.
  char* buffer = nullptr;
  copy_buffer own_buffer = nullptr;
  step_sizing sizing = step_sizing::whole_range;
  copy_method method = copy_method::kernel_copy;
  /// Whether the method has been chosen for the operation, by method_for() at its first
  /// move of data.
  bool method_chosen = false;
  /// The size of the next paced step.
  std::size_t paced_step = first_paced_step;
  /// Where the destination is written now, counted from its start, where each one is
  /// written from; where the window being written began, and the bytes written since.
  std::int64_t to_offset = 0;
  std::int64_t window_start = 0;
  std::uint64_t not_yet_going_out = 0;
  /// Whether the destination's bytes go to a medium, not only to memory, so that their
  /// writing out is begun and waited for.
  bool destination_written_out = true;
  /// The windows being written out, oldest first, earlier destinations' too, and their bytes.
  std::deque<going_out_window> going_out{};
  std::uint64_t going_out_bytes = 0;

  /// Where the source's data lies: the file layer's answer, unless a test brings its own.
  std::function<std::optional<data_range>(int fd, std::int64_t offset)> find_data = next_data_range;

  // What the copy learns of the current source and destination as it goes.
  /// Whether anything moved between them: before, an in-kernel call that answers 0 may
  /// only mean that the file system does not support it.
  bool moved_any = false;
  /// The source's next stretch of data as last found: a hole up to its start, data up to
  /// its end, where the source is asked again.
  data_range data{};
  /// Whether the source may hold holes: not where its file system cannot tell, nor where
  /// it has as many blocks as its size needs. Unknown until asked.
  std::optional<bool> source_has_holes = std::nullopt;
  /// Whether the destination keeps holes: a regular file, on Windows one marked sparse on a
  /// volume that has sparse files. Unknown until asked, which may mark it.
  std::optional<bool> destination_keeps_holes = std::nullopt;
  /// The last step moved the destination's position past its end without writing.
  bool ends_in_hole = false;
  /// The source ended, or failed with this error: it stays so for the rest of the copy.
  bool source_ended = false;
  int source_error = 0;
};

/// Gives the stream a buffer of its own where it has none; throws std::bad_alloc when there
/// is no memory.
void give_buffer(copy_stream& stream);

/// Turns the stream to the source `from`, read from `offset` on; `may_have_holes` is what
/// its status told, where the caller has it at hand.
void copy_from(copy_stream& stream, int from, std::optional<bool> may_have_holes = std::nullopt,
               std::int64_t offset = 0);
/// Turns the stream to the destination `to`, written at its position, which is its start;
/// what the last one holds past its last window begins to go out. `reporting` is when its
/// file system tells of a failed write, where the caller has it at hand.
void copy_to(copy_stream& stream, int to, std::optional<write_reporting> reporting = std::nullopt);

/// The bytes written through the stream not yet known to be on their medium: at most a few
/// windows, since the copy waits for the oldest before it goes on.
std::uint64_t bytes_going_out(const copy_stream& stream);

/// What one step moved. Fewer bytes than asked means the source ended or a read failed.
struct step_result {
  std::size_t count = 0;
  bool at_end = false;
  int read_error = 0;
  int write_error = 0;
};

/// Moves up to `wanted` bytes of data from the source to the destination, by the stream's
/// method, falling back as it is refused.
step_result move_bytes(copy_stream& stream, std::size_t wanted);

/// One step within the next `left` bytes of the source: a stretch of data, or the whole of
/// a hole, which counts as moved.
step_result copy_step(copy_stream& stream, std::uint64_t left);

/// Gives the destination its length when the copy ended in a hole; errno when that fails.
int end_after_a_hole(copy_stream& stream);

/// How a copy of a stretch of the source ended: whole, or why it stopped early.
struct copy_outcome {
  std::uint64_t copied = 0;
  bool at_end = false;  // the source ended first
  int read_error = 0;
  int write_error = 0;
};

/// Copies `size` bytes step by step, never more, calling `after_step(copied so far)`
/// after each step whose write went through; it returns false to stop the copy there.
/// Holes count as copied.
template <typename AfterStep>
copy_outcome copy_exactly(copy_stream& stream, std::uint64_t size, AfterStep&& after_step) {
  copy_outcome outcome;
  while (outcome.copied < size) {
    const step_result step = copy_step(stream, size - outcome.copied);
    outcome.copied += step.count;
    outcome.write_error = step.write_error;
    if (step.write_error != 0) return outcome;
    const bool go_on = after_step(outcome.copied);
    outcome.at_end = step.at_end;
    outcome.read_error = step.read_error;
    if (step.at_end || step.read_error != 0 || !go_on) break;
  }
  outcome.write_error = end_after_a_hole(stream);
  return outcome;
}

/// How one piece's copy ended.
enum class piece_outcome { whole, short_read, write_failed };

/// One piece of an operation: `position.piece_size` bytes as counted, of which no more
/// than `available` (what the source holds now) are copied.
struct piece_copy {
  copy_position position;
  std::uint64_t available = 0;
  /// How the report of a source that ended early begins.
  const char* end_text = "";
};

/// What one piece's copy came to.
struct piece_result {
  piece_outcome outcome = piece_outcome::whole;
  std::uint64_t copied = 0;
  bool ended = false;   // a short piece's source ended; otherwise reading it failed
  int read_error = 0;   // the last read error of the source
  int write_error = 0;  // why the write failed
};

/// Copies one piece as copy_piece() does, calling `after_step(copied so far)` after each
/// step (it returns false to stop there), in steps of the stream's sizing, and says nothing.
template <typename AfterStep>
piece_result copy_piece_quietly(copy_stream& stream, const piece_copy& piece,
                                AfterStep&& after_step) {
  const bool source_was_done = stream.source_ended || stream.source_error != 0;
  const auto counted = static_cast<std::uint64_t>(piece.position.piece_size);
  const copy_outcome outcome =
      copy_exactly(stream, std::min(counted, piece.available),
                   [&](std::uint64_t copied) { return after_step(copied) && !source_was_done; });
  if (outcome.write_error != 0) {
    return {.outcome = piece_outcome::write_failed, .write_error = outcome.write_error};
  }
  stream.source_ended = stream.source_ended || outcome.at_end;
  if (outcome.read_error != 0) stream.source_error = outcome.read_error;
  // A source that holds less than counted, without a read error, has ended too.
  const bool ended = stream.source_ended || stream.source_error == 0;
  return {.outcome =
              ended && outcome.copied == counted ? piece_outcome::whole : piece_outcome::short_read,
          .copied = outcome.copied,
          .ended = ended,
          .read_error = stream.source_error};
}

/// Says why a short piece came out short, and tells `display`.
void report_short(const piece_copy& piece, const piece_result& result,
                  const operation_display& display);

/// Copies one piece, telling `display` after each step, in paced steps while it shows them;
/// a piece with fewer bytes than counted is short, whether the source held fewer or ended
/// or failed while it was read, and is reported. A source that ended or failed before
/// gives every later piece one step at most. On a write failure errno tells why.
piece_outcome copy_piece(copy_stream& stream, piece_copy piece, const operation_display& display);
