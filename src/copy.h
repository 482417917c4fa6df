// The copy engine: moves the data of a source to a destination inside the kernel where the
// file systems allow it, through one page-aligned buffer where they do not, and leaves the
// source's holes as holes instead of copying their zeros.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

/// The first step of a paced copy; the join's progress follows step by step.
inline constexpr std::size_t copy_chunk_size = std::size_t{8} << 20;
/// The copy buffer each operation takes once; reads go into its start.
inline constexpr std::size_t copy_buffer_size = 524288;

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

/// How much one step of a copy asks for.
enum class chunk_sizing {
  whole_range,  // the whole rest of each data range: the fewest calls, where nothing is shown
  paced,        // steps that grow while they finish quickly and shrink when they take long
};

/// One source and one destination. The source is read at an explicit offset, the
/// destination written at its file position, so a fallback can happen mid-file.
struct copy_stream {
  int from = -1;
  int to = -1;
  std::int64_t from_offset = 0;
  char* buffer = nullptr;
  chunk_sizing sizing = chunk_sizing::whole_range;
  copy_method method = copy_method::kernel_copy;
  bool moved_any = false;

  // What the copy learns as it goes.
  /// The source holds data, or is taken to, from from_offset up to here.
  std::int64_t data_end = 0;
  /// Whether the source's holes are looked for: not where the file system cannot tell, nor
  /// where the destination cannot keep a hole.
  bool follows_holes = true;
  /// Whether the destination's kind was looked at, and whether it keeps holes.
  bool destination_known = false;
  /// The last step moved the destination's position past its end without writing.
  bool ends_in_hole = false;
  /// The size of the next paced step.
  std::size_t paced_chunk = copy_chunk_size;
};

/// What one step moved. Fewer bytes than asked means the source ended or a read failed.
struct chunk_result {
  std::size_t count = 0;
  bool at_end = false;
  int read_error = 0;
  int write_error = 0;
};

/// Moves up to `wanted` bytes from the source to the destination, holes or not.
chunk_result copy_chunk(copy_stream& stream, std::size_t wanted);

/// One step within the next `left` bytes of the source: a stretch of data, or the whole of
/// a hole, which counts as moved.
chunk_result copy_step(copy_stream& stream, std::uint64_t left);

/// Gives the destination its length when the copy ended in a hole; errno when that fails.
int finish_copy(copy_stream& stream);

/// The next paced step after a full step of `current` bytes that took `took`: while steps
/// finish in under 10 ms, what would take 20 ms and at least double; cut to what would take
/// 50 ms when one takes over 100 ms.
std::size_t next_paced_chunk(std::size_t current, std::chrono::nanoseconds took);

/// How a copy of a stretch of the source ended: whole, or why it stopped early.
struct copy_outcome {
  std::uint64_t copied = 0;
  bool at_end = false;  // the source ended first
  int read_error = 0;
  int write_error = 0;
};

/// Copies `size` bytes step by step, never more, calling `after_chunk(copied so far)`
/// after each step whose write went through; it returns false to stop the copy there.
/// Holes count as copied.
template <typename AfterChunk>
copy_outcome copy_exactly(copy_stream& stream, std::uint64_t size, AfterChunk&& after_chunk) {
  copy_outcome outcome;
  while (outcome.copied < size) {
    const chunk_result chunk = copy_step(stream, size - outcome.copied);
    outcome.copied += chunk.count;
    outcome.write_error = chunk.write_error;
    if (chunk.write_error != 0) return outcome;
    const bool go_on = after_chunk(outcome.copied);
    outcome.at_end = chunk.at_end;
    outcome.read_error = chunk.read_error;
    if (chunk.at_end || chunk.read_error != 0 || !go_on) break;
  }
  outcome.write_error = finish_copy(stream);
  return outcome;
}
