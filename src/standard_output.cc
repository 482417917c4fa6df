/*
 * Flushes stdout and keeps the first failure's errno across calls.
 */
#include "standard_output.h"

#include <cerrno>
#include <cstdio>

namespace {

int first_output_error = 0;

}  // namespace

void flush_standard_output() {
  // errno is copied at once, since later calls may overwrite it.
  if (std::fflush(stdout) != 0 && first_output_error == 0) first_output_error = errno;
}

int first_standard_output_error() {
  return first_output_error;
}
