#include "report.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace {

int first_output_error = 0;

// The messages count the last read as if every read asked for 131072 bytes.
std::size_t last_read_count(std::uint64_t copied) {
  constexpr std::uint64_t reported_read_size = 131072;
  return static_cast<std::size_t>(copied % reported_read_size);
}

}  // namespace

void flush_standard_output() {
  // A C library may write inside printf and leave only the stream's error flag, with
  // fflush then finding nothing to write (Windows' does): the write that set the flag was
  // the latest one, which printed what is flushed now, and errno still tells its reason.
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (failed && first_output_error == 0) first_output_error = errno;
}

int first_standard_output_error() {
  return first_output_error;
}

void report_system_error(const char* text) {
  const int error = errno;
  flush_standard_output();
  errno = error;
  std::perror(text);
}

void report_short_piece(const char* end_text, bool ended, int read_error, std::uint64_t copied) {
  if (ended) {
    std::printf("%s and bytes_read=%zu\n", end_text, last_read_count(copied));
  } else {
    std::printf("Ouch: errno = %d", read_error);
  }
}
