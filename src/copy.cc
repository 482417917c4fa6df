#include "copy.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <new>

#include "file.h"
#include "medium.h"
#include "platform_config.h"
#include "report.h"

#if QUARMEL_HAVE_COPY_FILE_RANGE
#include <unistd.h>
#endif
#if QUARMEL_HAVE_SENDFILE
#include <sys/sendfile.h>
#endif
#if QUARMEL_HAVE_LINUX_MEDIUM
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

copy_buffer take_copy_buffer() {
  // Aligned new is on every system, where aligned_alloc is not; it throws when it fails.
  return copy_buffer(static_cast<char*>(::operator new(copy_buffer_size, copy_buffer_alignment)));
}

void give_buffer(copy_stream& stream) {
  if (stream.buffer != nullptr) return;
  stream.own_buffer = take_copy_buffer();
  stream.buffer = stream.own_buffer.get();
}

copy_method method_for(copy_sides sides) {
  return sides.source_through_pages && sides.destination_through_pages ? copy_method::read_write
                                                                       : copy_method::kernel_copy;
}

namespace {

// The most one step asks for: what one read or write call can report.
constexpr std::uint64_t largest_step = std::numeric_limits<std::ptrdiff_t>::max();
constexpr std::size_t smallest_paced_step = 131072;
constexpr std::size_t largest_paced_step = std::size_t{1} << 30;
// What is written goes out in windows of this size, each begun once it is written. Every
// file is synced before it is named, and the sync then waits for a few windows at most,
// not the whole file, while the kernel writes out the rest as the copy goes.
constexpr std::uint64_t writing_out_window = std::uint64_t{8} << 20;
// How many windows go out at once: the copy waits for the one begun four windows back
// before it goes on, so that what it has written is never far ahead of the medium, and the
// rate and the time left shown are the medium's, not the memory's. Two were not enough to
// keep this machine's fast virtual disk busy while others wrote to it too (a join of 2 GiB
// took 1.03 times as long as without the wait; with four, 0.99).
constexpr std::uint64_t windows_going_out = 4;

// The whole steps of the smallest size that take `aimed` at the speed of `bytes` in `took`,
// up to the largest step.
std::size_t at_speed_of(std::size_t bytes, std::chrono::nanoseconds took,
                        std::chrono::nanoseconds aimed) {
  if (took.count() <= 0) return largest_paced_step;
  const std::uint64_t scaled = std::uint64_t{bytes} * static_cast<std::uint64_t>(aimed.count()) /
                               static_cast<std::uint64_t>(took.count());
  const std::uint64_t capped = std::min<std::uint64_t>(scaled, largest_paced_step);
  return static_cast<std::size_t>(capped) / smallest_paced_step * smallest_paced_step;
}

// The next paced step after a full step of `current` bytes that took `took`: the line
// that shows the steps then moves several times a second, however fast the copy.
std::size_t next_paced_step(std::size_t current, std::chrono::nanoseconds took) {
  using std::chrono::milliseconds;
  // Up to what takes about 20 ms at the speed just seen, at least double: a clone, whose
  // every call costs about the same whatever its size, then ends in a call or two.
  if (took < milliseconds(10)) return at_speed_of(current, took, milliseconds(20));
  if (took <= milliseconds(100)) return current;
  // Down to what takes about 50 ms at the speed just seen, in one step: a size grown on
  // clones would otherwise take seconds per step on a real copy for a while.
  return std::max(at_speed_of(current, took, milliseconds(50)), smallest_paced_step);
}

// One read into the buffer and its write; 0 at the end of the source, -1 on a failure.
std::int64_t read_and_write(copy_stream& stream, std::size_t wanted, step_result& result) {
  give_buffer(stream);
  wanted = std::min(wanted, largest_read);
  const std::int64_t got = read_at(stream.from, stream.buffer, wanted, stream.from_offset);
  if (got < 0) {
    result.read_error = errno;
    return -1;
  }
  if (!write_all(stream.to, {stream.buffer, static_cast<std::size_t>(got)})) {
    result.write_error = errno;
    return -1;
  }
  return got;
}

// A method the system lacks refuses as a kernel without it would.
std::int64_t move_in_kernel(copy_stream& stream, std::size_t wanted) {
#if QUARMEL_HAVE_COPY_FILE_RANGE
  if (stream.method == copy_method::kernel_copy) {
    off_t offset = stream.from_offset;
    return ::copy_file_range(stream.from, &offset, stream.to, nullptr, wanted, 0);
  }
#endif
#if QUARMEL_HAVE_SENDFILE
  if (stream.method == copy_method::send_file) {
    off_t offset = stream.from_offset;
    return ::sendfile(stream.to, stream.from, &offset, wanted);
  }
#endif
  (void)stream;
  (void)wanted;
  errno = ENOSYS;
  return -1;
}

// Whether the file system beneath the open file `fd` has no copy of its own, so that the
// kernel's copy between its files moves the pages through a pipe (ext4, tmpfs); false where
// it clones or copies on its server (XFS, Btrfs, NFS), and where nothing tells. Only the
// file systems whose copies were measured are named: every other one keeps the kernel's
// copy, which is never slower than a plain one and may share extents.
bool copies_only_through_pages(int fd) {
#if QUARMEL_HAVE_LINUX_MEDIUM
  struct statfs file_system {};
  return ::fstatfs(fd, &file_system) == 0 &&
         (file_system.f_type == EXT4_SUPER_MAGIC || file_system.f_type == TMPFS_MAGIC);
#else
  (void)fd;
  return false;
#endif
}

// Once per operation, at its first move of data, from what its two file systems are; every
// stream of the operation, one or many, comes to the same.
void choose_method(copy_stream& stream) {
  stream.method_chosen = true;
  stream.method = method_for({.source_through_pages = copies_only_through_pages(stream.from),
                              .destination_through_pages = copies_only_through_pages(stream.to)});
}

// Waits for the oldest windows while the later ones hold that many windows' bytes. The
// windows of an earlier destination are waited for on its descriptor, which the file keeps
// until it is named; one closed meanwhile was made durable first, and a wait on it, or on
// another file that took its number, only sends out sooner what goes out anyway.
void wait_for_older_windows(copy_stream& stream) {
  while (stream.going_out_bytes - stream.going_out.front().bytes >=
         windows_going_out * writing_out_window) {
    const going_out_window& oldest = stream.going_out.front();
    wait_for_writing_out(oldest.to, oldest.start, oldest.end - oldest.start);
    stream.going_out_bytes -= oldest.bytes;
    stream.going_out.pop_front();
  }
}

// Begins writing out what was written since the last window, where it goes to a medium.
void close_window(copy_stream& stream) {
  if (stream.not_yet_going_out == 0) return;
  if (stream.destination_written_out) {
    begin_writing_out(stream.to, stream.window_start, stream.to_offset - stream.window_start);
    stream.going_out.push_back({.to = stream.to,
                                .start = stream.window_start,
                                .end = stream.to_offset,
                                .bytes = stream.not_yet_going_out});
    stream.going_out_bytes += stream.not_yet_going_out;
    wait_for_older_windows(stream);
  }
  stream.window_start = stream.to_offset;
  stream.not_yet_going_out = 0;
}

void keep_writing_out(copy_stream& stream, std::uint64_t written) {
  stream.to_offset += static_cast<std::int64_t>(written);
  stream.not_yet_going_out += written;
  if (stream.not_yet_going_out >= writing_out_window) close_window(stream);
}

void fall_back(copy_stream& stream) {
  stream.method =
      stream.method == copy_method::kernel_copy ? copy_method::send_file : copy_method::read_write;
}

// ---- Where the source's data lies.

enum class range_kind { data, hole, end };

struct source_range {
  range_kind kind;
  std::uint64_t length = 0;
};

bool source_may_have_holes(copy_stream& stream) {
  if (!stream.source_has_holes) stream.source_has_holes = may_have_holes(stream.from);
  return *stream.source_has_holes;
}

bool destination_keeps_holes(copy_stream& stream) {
  if (!stream.destination_keeps_holes) {
    stream.destination_keeps_holes = prepare_for_holes(stream.to);
  }
  return *stream.destination_keeps_holes;
}

// What the source holds from its offset on, within the next `left` bytes.
source_range next_range(copy_stream& stream, std::uint64_t left) {
  const std::int64_t at = stream.from_offset;
  if (at >= stream.data.end) {
    if (!source_may_have_holes(stream) || !destination_keeps_holes(stream)) {
      return {range_kind::data, left};
    }
    const std::optional<data_range> next = stream.find_data(stream.from, at);
    if (!next) {
      // The file system cannot tell: from here on the source counts as data, as it did
      // before holes were looked for.
      stream.source_has_holes = false;
      return {range_kind::data, left};
    }
    stream.data = *next;
  }
  if (at < stream.data.start) {
    const auto hole = std::min(left, static_cast<std::uint64_t>(stream.data.start - at));
    // The destination may have changed since the hole was found: a pipe or a device gets
    // its zeros written.
    return {destination_keeps_holes(stream) ? range_kind::hole : range_kind::data, hole};
  }
  // Only a hole up to the end followed, and the offset is there: a source that shrank ends.
  if (stream.data.start == stream.data.end) return {range_kind::end};
  return {range_kind::data, std::min(left, static_cast<std::uint64_t>(stream.data.end - at))};
}

step_result skip_hole(copy_stream& stream, std::uint64_t length) {
  if (!skip_ahead(stream.to, static_cast<std::int64_t>(length))) return {.write_error = errno};
  stream.from_offset += static_cast<std::int64_t>(length);
  stream.to_offset += static_cast<std::int64_t>(length);
  stream.ends_in_hole = true;
  return {.count = static_cast<std::size_t>(length)};
}

step_result copy_data(copy_stream& stream, std::uint64_t length) {
  const auto wanted = static_cast<std::size_t>(std::min(length, largest_step));
  step_result result;
  if (stream.sizing == step_sizing::whole_range) {
    result = move_bytes(stream, wanted);
  } else {
    const std::size_t step = std::min(wanted, stream.paced_step);
    const auto started = std::chrono::steady_clock::now();
    result = move_bytes(stream, step);
    // Only a full step tells how long the paced size takes.
    if (result.count == stream.paced_step) {
      stream.paced_step =
          next_paced_step(stream.paced_step, std::chrono::steady_clock::now() - started);
    }
  }
  if (result.count > 0) stream.ends_in_hole = false;
  return result;
}

}  // namespace

void copy_from(copy_stream& stream, int from, std::optional<bool> may_have_holes,
               std::int64_t offset) {
  stream.from = from;
  stream.from_offset = offset;
  stream.moved_any = false;
  stream.data = {};
  stream.source_has_holes = may_have_holes;
  stream.source_ended = false;
  stream.source_error = 0;
}

void copy_to(copy_stream& stream, int to, std::optional<write_reporting> reporting) {
  // What the last destination holds past its last window goes out while this one is written.
  close_window(stream);
  stream.to = to;
  stream.moved_any = false;
  stream.to_offset = 0;
  stream.window_start = 0;
  // Asked of the system only where the caller could not tell.
  if (!reporting) reporting = write_reporting_of_open_file(to);
  stream.destination_written_out = *reporting != write_reporting::at_write;
  stream.destination_keeps_holes.reset();
  stream.ends_in_hole = false;
}

std::uint64_t bytes_going_out(const copy_stream& stream) {
  return stream.going_out_bytes + (stream.destination_written_out ? stream.not_yet_going_out : 0);
}

step_result move_bytes(copy_stream& stream, std::size_t wanted) {
  if (!stream.method_chosen) choose_method(stream);
  step_result result;
  while (result.count < wanted) {
    const std::size_t left = wanted - result.count;
    std::int64_t moved;
    if (stream.method == copy_method::read_write) {
      moved = read_and_write(stream, left, result);
      if (moved < 0) return result;
    } else {
      moved = move_in_kernel(stream, left);
      if (moved < 0 && errno == EINTR) continue;
      // The in-kernel calls cannot say which side failed, and some file systems answer 0
      // where they simply do not support them: hand the pair to the next method, whose
      // read and write tell a refusal from a real error.
      if (moved < 0 || (moved == 0 && !stream.moved_any)) {
        fall_back(stream);
        continue;
      }
    }
    if (moved == 0) {
      result.at_end = true;
      return result;
    }
    stream.moved_any = true;
    stream.from_offset += moved;
    result.count += static_cast<std::size_t>(moved);
    keep_writing_out(stream, static_cast<std::uint64_t>(moved));
  }
  return result;
}

step_result copy_step(copy_stream& stream, std::uint64_t left) {
  const source_range range = next_range(stream, left);
  switch (range.kind) {
    case range_kind::end:
      return {.at_end = true};
    case range_kind::hole:
      return skip_hole(stream, range.length);
    case range_kind::data:
      break;
  }
  return copy_data(stream, range.length);
}

int end_after_a_hole(copy_stream& stream) {
  if (!stream.ends_in_hole) return 0;
  if (!end_at_position(stream.to)) return errno;
  stream.ends_in_hole = false;
  return 0;
}

void report_short(const piece_copy& piece, const piece_result& result,
                  const operation_display& display) {
  report_short_piece(piece.end_text, result.ended, result.read_error, result.copied);
  // Only the end-of-file report ends its line.
  display.message(result.ended);
}

piece_outcome copy_piece(copy_stream& stream, piece_copy piece, const operation_display& display) {
  stream.sizing = display.shows_steps() ? step_sizing::paced : step_sizing::whole_range;
  const piece_result result = copy_piece_quietly(stream, piece, [&](std::uint64_t copied) {
    piece.position.copied = static_cast<std::int64_t>(copied);
    piece.position.going_out = static_cast<std::int64_t>(bytes_going_out(stream));
    display.step(piece.position);
    return true;
  });
  display.clear();
  if (result.outcome == piece_outcome::write_failed) errno = result.write_error;
  if (result.outcome == piece_outcome::short_read) report_short(piece, result, display);
  return result.outcome;
}
