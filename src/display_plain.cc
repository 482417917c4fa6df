// The plain build: base names split at the system's own separators ("/", and "\" too on
// Windows), and one line per piece during a join.
#include <cstdio>

#include "file.h"
#include "names.h"
#include "program_display.h"
#include "report.h"

std::string_view program_name() {
  return "quarmex";
}

std::string_view program_separators() {
  return system_path_separators();
}

operation_display program_display(operation kind) {
  if (kind == operation::split) return {};
  return {.piece = [](std::string_view piece_name) {
    std::printf("Processing file `%s'...\n", shorten_path(name_on_output(piece_name)).c_str());
    // The line shows before the piece is copied, also where standard output is buffered,
    // and a join that is stopped has listed the pieces it began, as a split has.
    flush_standard_output();
  }};
}
