// The copy engine: moves bytes from a source to a destination inside the kernel where the
// file systems allow it, through one page-aligned buffer where they do not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

/// The most one chunk moves; the join's progress follows chunk by chunk. Large enough that
/// a file system which shares extents clones a piece in few calls, small enough for a
/// progress step under 1% of a 1 GiB piece.
inline constexpr std::size_t copy_chunk_size = std::size_t{8} << 20;
/// The copy buffer each operation takes once; reads go into its start.
inline constexpr std::size_t copy_buffer_size = 524288;

struct free_deleter {
  void operator()(char* p) const noexcept { std::free(p); }
};
using copy_buffer = std::unique_ptr<char, free_deleter>;

/// Takes a page-aligned copy buffer; throws std::bad_alloc when there is no memory.
copy_buffer take_copy_buffer();

/// How a source and a destination move bytes; each falls back to the next when refused.
enum class copy_method { kernel_copy, send_file, read_write };

/// One source and one destination. The source is read at an explicit offset, the
/// destination written at its file position, so a fallback can happen mid-file.
struct copy_stream {
  int from = -1;
  int to = -1;
  std::int64_t from_offset = 0;
  char* buffer = nullptr;
  copy_method method = copy_method::kernel_copy;
  bool moved_any = false;
};

/// What one chunk moved. Fewer bytes than asked means the source ended or a read failed.
struct chunk_result {
  std::size_t count = 0;
  bool at_end = false;
  int read_error = 0;
  int write_error = 0;
};

/// Moves up to `wanted` bytes from the source to the destination.
chunk_result copy_chunk(copy_stream& stream, std::size_t wanted);

/// How a copy of a stretch of the source ended: whole, or why it stopped early.
struct copy_outcome {
  std::uint64_t copied = 0;
  bool at_end = false;  // the source ended first
  int read_error = 0;
  int write_error = 0;
};

/// Copies `size` bytes chunk by chunk, never more, calling `after_chunk(copied so far)`
/// after each chunk whose write went through; it returns false to stop the copy there.
template <typename AfterChunk>
copy_outcome copy_exactly(copy_stream& stream, std::uint64_t size, AfterChunk&& after_chunk) {
  copy_outcome outcome;
  while (outcome.copied < size) {
    const std::uint64_t left = size - outcome.copied;
    const chunk_result chunk = copy_chunk(
        stream, left < copy_chunk_size ? static_cast<std::size_t>(left) : copy_chunk_size);
    outcome.copied += chunk.count;
    outcome.write_error = chunk.write_error;
    if (chunk.write_error != 0) break;
    const bool go_on = after_chunk(outcome.copied);
    outcome.at_end = chunk.at_end;
    outcome.read_error = chunk.read_error;
    if (chunk.at_end || chunk.read_error != 0 || !go_on) break;
  }
  return outcome;
}
