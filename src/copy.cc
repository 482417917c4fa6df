#include "copy.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "file.h"

copy_buffer take_copy_buffer() {
  // Page alignment matters: the kernel copies through an unaligned buffer far more slowly.
  constexpr std::size_t page = 4096;
  char* memory = static_cast<char*>(std::aligned_alloc(page, copy_buffer_size));
  if (memory == nullptr) throw std::bad_alloc();
  return copy_buffer(memory);
}

namespace {

// One read into the buffer and its write; 0 at the end of the source, -1 on a failure.
ssize_t read_and_write(copy_stream& stream, std::size_t wanted, chunk_result& result) {
  wanted = std::min(wanted, copy_buffer_size);
  ssize_t got;
  do {
    got = ::pread(stream.from, stream.buffer, wanted, stream.from_offset);
  } while (got < 0 && errno == EINTR);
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

ssize_t move_in_kernel(copy_stream& stream, std::size_t wanted) {
  if (stream.method == copy_method::kernel_copy) {
    loff_t offset = stream.from_offset;
    return ::copy_file_range(stream.from, &offset, stream.to, nullptr, wanted, 0);
  }
  off_t offset = stream.from_offset;
  return ::sendfile(stream.to, stream.from, &offset, wanted);
}

void fall_back(copy_stream& stream) {
  stream.method =
      stream.method == copy_method::kernel_copy ? copy_method::send_file : copy_method::read_write;
}

}  // namespace

chunk_result copy_chunk(copy_stream& stream, std::size_t wanted) {
  chunk_result result;
  while (result.count < wanted) {
    const std::size_t left = wanted - result.count;
    ssize_t moved;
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
