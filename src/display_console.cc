// The console build: base names split at "/" and "\", and the progress line during a join
// and a split.
#include <chrono>
#include <memory>

#include "program_display.h"
#include "progress.h"

std::string_view program_separators() {
  return "/\\";
}

operation_display program_display(operation kind) {
  if (kind == operation::split) {
    // The line is found at the start point, once the plan is printed, and again at each
    // piece whose listing line moved the cursor.
    auto line = std::make_shared<progress_line>();
    return {
        .start = [line] { *line = split_progress_start(std::chrono::steady_clock::now()); },
        .piece = [line](std::string_view shown_name) { split_progress_piece(*line, shown_name); },
        .step =
            [line](const copy_position& at) {
              split_progress_step(*line, at.copied, at.piece_size, at.earlier_pieces, at.total_size,
                                  std::chrono::steady_clock::now());
            },
        .clear = [line] { progress_clear(*line); },
        .shows_steps = [line] { return line->terminal.is_open(); },
    };
  }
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
