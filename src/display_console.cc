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

operation_display program_display(operation kind) {
  auto line = std::make_shared<progress_line>();
  const line_layout layout = kind == operation::split ? split_line : join_line;
  operation_display display{
      // Once the operation's output is ready.
      .start = [line, layout] { *line = progress_start(layout, std::chrono::steady_clock::now()); },
      .piece = [line](std::string_view piece_name) { progress_piece(*line, piece_name); },
      .step =
          [line](const copy_position& at) {
            progress_step(*line, at, std::chrono::steady_clock::now());
          },
      .writing_out = [line] { progress_writing_out(*line, std::chrono::steady_clock::now()); },
      // Without a line nothing shows the steps, and the fewest calls are the fastest.
      .shows_steps = [line] { return progress_shows(*line); },
  };
  if (kind == operation::join) {
    // The join's messages go below its line, which then moves below them. Its line stays,
    // with the piece and the percentages it reached: what it left above a message, and at
    // the end.
    display.message = [line](bool ended_its_line) { progress_message(*line, ended_its_line); };
    display.clear = [line] { progress_settle(*line); };
    return display;
  }
  // The split takes its line away before it prints, and lists each piece before its piece
  // point: the line goes where the listing line left the cursor.
  display.piece = [line](std::string_view piece_name) {
    progress_message(*line, true);
    progress_piece(*line, piece_name);
  };
  display.clear = [line] { progress_clear(*line); };
  return display;
}
