// The plain build: base names split at the system's own separators ("/", and "\" too on
// Windows), and one line per piece during a join.
#include <cstdio>

#include "display.h"
#include "file.h"

struct join_display {};

void join_display_deleter::operator()(join_display* display) const noexcept {
  delete display;
}

std::string_view path_separators() {
  return system_path_separators();
}

join_display_handle display_start() {
  return join_display_handle(new join_display);
}

void display_piece(join_display& /*display*/, std::string_view shown_name) {
  std::printf("Processing file `%.*s'...\n", static_cast<int>(shown_name.size()),
              shown_name.data());
}

void display_chunk(join_display& /*display*/, const join_position& /*position*/) {}

void display_message(join_display& /*display*/, bool /*ended_its_line*/) {}

chunk_sizing join_chunk_sizing(const join_display& /*display*/) {
  return chunk_sizing::whole_range;
}
