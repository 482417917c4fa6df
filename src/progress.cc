#include "progress.h"

#include <cstdio>

progress_line progress_start() {
  std::fputs("\n", stdout);
  return {};
}

void progress_piece(progress_line&, std::string_view) {}

void progress_chunk(progress_line&, std::int64_t, std::int64_t, std::int64_t, std::int64_t) {}
