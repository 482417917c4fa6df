#include "report.h"

#include <cerrno>
#include <cstdio>

void report_system_error(const char* text) {
  const int error = errno;
  std::fflush(stdout);
  errno = error;
  std::perror(text);
}

std::size_t last_read_count(std::uint64_t copied) {
  constexpr std::uint64_t reported_read_size = 131072;
  return static_cast<std::size_t>(copied % reported_read_size);
}
