// The console build: base names split at "/" and "\", and the progress line during a join.
#include <memory>

#include "program_display.h"
#include "progress.h"

std::string_view program_separators() {
  return "/\\";
}

operation_display program_display(operation kind) {
  if (kind == operation::split) return {};
  // The line is found at the start point, once the merged file is ready.
  auto line = std::make_shared<progress_line>();
  return {
      .start = [line] { *line = progress_start(); },
      .piece = [line](std::string_view shown_name) { progress_piece(*line, shown_name); },
      .step =
          [line](const copy_position& at) {
            progress_chunk(*line, at.copied, at.piece_size, at.earlier_pieces, at.total_size);
          },
      .message = [line](bool ended_its_line) { progress_message(*line, ended_its_line); },
      // Without a terminal nothing shows the steps, and the fewest calls are the fastest.
      .shows_steps = [line] { return line->terminal.is_open(); },
  };
}
