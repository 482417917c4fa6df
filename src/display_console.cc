// The console build: base names split at "/" and "\", and the progress line during a join
// and a split.
#include <chrono>
#include <memory>

#include "program_display.h"
#include "progress.h"

std::string_view program_name() {
  return "quarmel";
}

std::string_view program_separators() {
  return "/\\";
}

// Each point is handed to the line as it is; what the line does at it, and in which order,
// its layout says.
operation_display program_display(operation kind) {
  auto line = std::make_shared<progress_line>();
  const line_layout layout = kind == operation::split ? split_line : join_line;
  return {
      // Once the operation's output is ready.
      .start = [line, layout] { *line = progress_start(layout, std::chrono::steady_clock::now()); },
      .piece = [line](std::string_view piece_name) { progress_piece(*line, piece_name); },
      .step =
          [line](const copy_position& at) {
            progress_step(*line, at, std::chrono::steady_clock::now());
          },
      .message = [line](bool ended_its_line) { progress_message(*line, ended_its_line); },
      .clear = [line] { progress_clear(*line); },
      .writing_out = [line] { progress_writing_out(*line, std::chrono::steady_clock::now()); },
      // Without a line nothing shows the steps, and the fewest calls are the fastest.
      .shows_steps = [line] { return progress_shows(*line); },
  };
}
