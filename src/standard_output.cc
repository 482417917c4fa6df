#include "standard_output.h"

#include <cerrno>
#include <cstdio>

namespace {

int first_output_error = 0;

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
