// What the split and the join share: owned descriptors, the one copy buffer, the copy
// loop and the error report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

/// The most one chunk moves; the join's progress follows chunk by chunk. Large enough that
/// a file system which shares extents clones a piece in few calls, small enough for a
/// progress step under 1% of a 1 GiB piece.
inline constexpr std::size_t copy_chunk_size = std::size_t{8} << 20;
/// The messages count the bytes of the last read as if every read asked for this much.
inline constexpr std::size_t reported_read_size = 131072;
/// The copy buffer each operation takes once; reads go into its start.
inline constexpr std::size_t copy_buffer_size = 524288;

/// Owns an open file descriptor and closes it on destruction.
class file_descriptor {
 public:
  file_descriptor() = default;
  explicit file_descriptor(int fd) : fd_(fd) {}
  file_descriptor(file_descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  file_descriptor& operator=(file_descriptor&& other) noexcept;
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;
  ~file_descriptor();

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  /// Closes now and returns close's result, for outputs whose close must be checked.
  int close();

 private:
  int fd_ = -1;
};

/// Opens `name` for reading, with sequential read-ahead advice; not open on failure.
file_descriptor open_for_reading(const char* name);
/// Creates or empties `name` for writing; not open on failure.
file_descriptor open_for_writing(const char* name);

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

/// The count a read of reported_read_size bytes would have given last, once `copied`
/// bytes of a piece were copied and its source ended.
inline std::size_t last_read_count(std::uint64_t copied) {
  return static_cast<std::size_t>(copied % reported_read_size);
}

/// Writes all of `data`, resuming after short and interrupted writes; on failure errno
/// tells why.
bool write_all(int fd, std::string_view data);

/// Reports the last system error in perror form, after what standard output still holds.
void report_system_error(const char* text);
