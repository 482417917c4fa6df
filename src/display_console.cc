// The console build: base names split at "/" and "\", and the progress line during a join.
#include "display.h"
#include "progress.h"

struct join_display {
  progress_line line;
};

void join_display_deleter::operator()(join_display* display) const noexcept {
  delete display;
}

std::string_view path_separators() {
  return "/\\";
}

join_display_handle display_start() {
  return join_display_handle(new join_display{progress_start()});
}

void display_piece(join_display& display, std::string_view shown_name) {
  progress_piece(display.line, shown_name);
}

void display_chunk(join_display& display, const join_position& position) {
  progress_chunk(display.line, position.copied, position.piece_size, position.earlier_pieces,
                 position.total_size);
}

void display_message(join_display& display, bool ended_its_line) {
  progress_message(display.line, ended_its_line);
}

chunk_sizing join_chunk_sizing(const join_display& display) {
  // Without a terminal nothing shows the steps, and the fewest calls are the fastest.
  return display.line.terminal.is_open() ? chunk_sizing::paced : chunk_sizing::whole_range;
}
