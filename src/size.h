// The size text of a split: a number and a unit letter.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

/// The piece size of a size text such as 15M, 5000k or 30000000b; nothing when the text
/// does not end in a unit letter. Negative or overflowing sizes give the largest size.
std::optional<std::uint64_t> piece_size_from_text(std::string_view text);

/// Whether the number of a size text holds anything but digits after the blanks and the sign
/// that strtoll skips, as in 15MB, 15MiB or 1.5M, which are read only up to that character.
bool size_text_has_more_than_digits(std::string_view text);
