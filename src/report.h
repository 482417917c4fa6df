// How both operations word what went wrong.
#pragma once

#include <cstdint>

/// Reports the last system error in perror form, after what standard output still holds.
void report_system_error(const char* text);

/// Says why a piece came out short: its source ended (`ended`, told as `end_text` and the
/// count of the last read), or reading it failed with `read_error`.
void report_short_piece(const char* end_text, bool ended, int read_error, std::uint64_t copied);
