// The command line: one operation per run, chosen by the option.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

/// Prints the usage banner, naming the program as `program_name`.
void print_help(const char* program_name);

/// The piece size of a size text such as 15M, 5000k or 30000000b; nothing when the text
/// does not end in a unit letter. Negative or overflowing sizes give the largest size.
std::optional<std::uint64_t> piece_size_from_text(std::string_view text);
