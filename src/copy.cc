#include "copy.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>

#include "file.h"
#include "platform_config.h"

#if QUARMEL_HAVE_COPY_FILE_RANGE || QUARMEL_HAVE_SEEK_DATA
#include <sys/stat.h>
#include <unistd.h>
#endif
#if QUARMEL_HAVE_SENDFILE
#include <sys/sendfile.h>
#endif

copy_buffer take_copy_buffer() {
  // Aligned new is on every system, where aligned_alloc is not; it throws when it fails.
  return copy_buffer(static_cast<char*>(::operator new(copy_buffer_size, copy_buffer_alignment)));
}

namespace {

// The most one step asks for: what one read or write call can report.
constexpr std::uint64_t largest_step = std::numeric_limits<std::ptrdiff_t>::max();
constexpr std::size_t smallest_paced_chunk = 131072;
constexpr std::size_t largest_paced_chunk = std::size_t{1} << 30;

// The whole steps of the smallest size that take `aimed` at the speed of `bytes` in `took`,
// up to the largest step.
std::size_t at_speed_of(std::size_t bytes, std::chrono::nanoseconds took,
                        std::chrono::nanoseconds aimed) {
  if (took.count() <= 0) return largest_paced_chunk;
  const std::uint64_t scaled = std::uint64_t{bytes} * static_cast<std::uint64_t>(aimed.count()) /
                               static_cast<std::uint64_t>(took.count());
  const std::uint64_t capped = std::min<std::uint64_t>(scaled, largest_paced_chunk);
  return static_cast<std::size_t>(capped) / smallest_paced_chunk * smallest_paced_chunk;
}

#if QUARMEL_HAVE_SEEK_DATA
constexpr std::int64_t no_end = std::numeric_limits<std::int64_t>::max();
#endif

// One read into the buffer and its write; 0 at the end of the source, -1 on a failure.
std::int64_t read_and_write(copy_stream& stream, std::size_t wanted, chunk_result& result) {
  wanted = std::min(wanted, copy_buffer_size);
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

void fall_back(copy_stream& stream) {
  stream.method =
      stream.method == copy_method::kernel_copy ? copy_method::send_file : copy_method::read_write;
}

#if QUARMEL_HAVE_SEEK_DATA
// ---- Where the source's data lies.

// The offset of the source's next data at or after `offset`, or of its next hole; -1 with
// errno set where there is none (ENXIO) or the file system cannot tell (anything else).
off_t seek_next(int fd, std::int64_t offset, bool data) {
  return ::lseek(fd, static_cast<off_t>(offset), data ? SEEK_DATA : SEEK_HOLE);
}

enum class span_kind { data, hole, end };

struct source_span {
  span_kind kind;
  std::uint64_t length = 0;
};

// From here on the source counts as data, as it did before holes were looked for.
source_span all_data(copy_stream& stream, std::uint64_t left) {
  stream.follows_holes = false;
  stream.data_end = no_end;
  return {span_kind::data, left};
}

// A hole can be left only in a regular file: a pipe or a device gets the zeros written.
bool destination_keeps_holes(copy_stream& stream) {
  if (!stream.destination_known) {
    struct stat status {};
    stream.destination_known = true;
    stream.follows_holes = ::fstat(stream.to, &status) == 0 && S_ISREG(status.st_mode);
  }
  return stream.follows_holes;
}

source_span hole_of(copy_stream& stream, std::uint64_t length, std::uint64_t left) {
  if (!destination_keeps_holes(stream)) return all_data(stream, left);
  return {span_kind::hole, std::min(length, left)};
}

// Whether the source has fewer blocks than its size needs, which only holes explain. The
// seeks are not free (tmpfs walks its pages to find a hole), so a dense file is spared them.
bool may_have_holes(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && status.st_blocks * 512 < status.st_size;
}

// What the source holds from its offset on, within the next `left` bytes.
source_span next_span(copy_stream& stream, std::uint64_t left) {
  const std::int64_t at = stream.from_offset;
  if (at < stream.data_end) {
    return {span_kind::data, std::min(left, static_cast<std::uint64_t>(stream.data_end - at))};
  }
  if (!stream.follows_holes || !may_have_holes(stream.from)) return all_data(stream, left);
  const off_t data = seek_next(stream.from, at, true);
  if (data < 0) {
    struct stat status {};
    if (errno != ENXIO || ::fstat(stream.from, &status) != 0) return all_data(stream, left);
    // No data after the offset: the rest of the file is a hole, unless the offset is at or
    // past the end, where a source that shrank ends.
    if (at >= status.st_size) return {span_kind::end};
    return hole_of(stream, static_cast<std::uint64_t>(status.st_size - at), left);
  }
  if (data > at) return hole_of(stream, static_cast<std::uint64_t>(data - at), left);
  const off_t hole = seek_next(stream.from, at, false);
  // A file that shrank between the two questions may have no hole after its data: the copy
  // then finds its end.
  if (hole <= at) return {span_kind::data, left};
  stream.data_end = hole;
  return {span_kind::data, std::min(left, static_cast<std::uint64_t>(hole - at))};
}

chunk_result skip_hole(copy_stream& stream, std::uint64_t length) {
  if (::lseek(stream.to, static_cast<off_t>(length), SEEK_CUR) < 0) return {.write_error = errno};
  stream.from_offset += static_cast<std::int64_t>(length);
  stream.ends_in_hole = true;
  return {.count = static_cast<std::size_t>(length)};
}

#endif

chunk_result copy_data(copy_stream& stream, std::uint64_t length) {
  const auto wanted = static_cast<std::size_t>(std::min(length, largest_step));
  chunk_result result;
  if (stream.sizing == chunk_sizing::whole_range) {
    result = copy_chunk(stream, wanted);
  } else {
    const std::size_t step = std::min(wanted, stream.paced_chunk);
    const auto started = std::chrono::steady_clock::now();
    result = copy_chunk(stream, step);
    // Only a full step tells how long the paced size takes.
    if (result.count == stream.paced_chunk) {
      stream.paced_chunk =
          next_paced_chunk(stream.paced_chunk, std::chrono::steady_clock::now() - started);
    }
  }
  if (result.count > 0) stream.ends_in_hole = false;
  return result;
}

}  // namespace

chunk_result copy_chunk(copy_stream& stream, std::size_t wanted) {
  chunk_result result;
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
  }
  return result;
}

chunk_result copy_step(copy_stream& stream, std::uint64_t left) {
#if QUARMEL_HAVE_SEEK_DATA
  const source_span span = next_span(stream, left);
  switch (span.kind) {
    case span_kind::end:
      return {.at_end = true};
    case span_kind::hole:
      return skip_hole(stream, span.length);
    case span_kind::data:
      break;
  }
  return copy_data(stream, span.length);
#else
  // Where the system cannot tell holes from data, every source is data.
  return copy_data(stream, left);
#endif
}

int finish_copy(copy_stream& stream) {
  if (!stream.ends_in_hole) return 0;
#if QUARMEL_HAVE_SEEK_DATA
  const off_t end = ::lseek(stream.to, 0, SEEK_CUR);
  if (end < 0 || !set_file_size(stream.to, end)) return errno;
#endif
  stream.ends_in_hole = false;
  return 0;
}

std::size_t next_paced_chunk(std::size_t current, std::chrono::nanoseconds took) {
  using std::chrono::milliseconds;
  // Up to what takes about 20 ms at the speed just seen, at least double: a clone, whose
  // every call costs about the same whatever its size, then ends in a call or two.
  if (took < milliseconds(10)) return at_speed_of(current, took, milliseconds(20));
  if (took <= milliseconds(100)) return current;
  // Down to what takes about 50 ms at the speed just seen, in one step: a size grown on
  // clones would otherwise take seconds per step on a real copy for a while.
  return std::max(at_speed_of(current, took, milliseconds(50)), smallest_paced_chunk);
}
