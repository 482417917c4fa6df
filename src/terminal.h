// The terminal under the progress line: finding it, asking where its cursor is, its width.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "file.h"

/// A cell of the terminal, counted from 0 at the top left.
struct cursor_position {
  std::uint16_t row = 0;
  std::uint16_t column = 0;
};

/// The controlling terminal, also when standard output is redirected; not open when there
/// is none, when it cannot report its cursor, or when this process runs in the background.
file_descriptor open_terminal();

/// Whether standard output is this process's controlling terminal (on Windows, its
/// console), where the join's messages move the cursor.
bool output_is_on_terminal();

/// From now on, notes each time the process is resumed after a stop; where the system has
/// no stops, there is nothing to note.
void note_resumptions();

/// Whether the process was resumed since this was last asked: the screen moved on meanwhile.
bool resumed_since_asked();

/// Asks the terminal open on `terminal` where its cursor is, waiting at most
/// `patience_ms` for the answer; nothing when it does not answer in time, and nothing,
/// without asking, while it holds input not yet read, which the answer would be mixed into.
std::optional<cursor_position> query_cursor(int terminal, int patience_ms);

/// Finds the report "ESC [ row ; column R" in what the terminal sent, passing over keys
/// typed before it; nothing when there is none.
std::optional<cursor_position> parse_cursor_report(std::string_view received);

/// The cells of the terminal's rows from `column` on; unlimited when no width is known.
std::uint16_t columns_from(int terminal, std::uint16_t column);

/// Writes `text` on the terminal from the cell `at` on, the cursor staying where it is;
/// `scratch` holds what is sent, so that a call allocates only while it grows. A write
/// that fails leaves the screen as it was.
void write_at(int terminal, cursor_position at, std::string_view text, std::string& scratch);
