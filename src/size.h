// The size text of a split: a number and a unit letter.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

/// The piece size of a size text such as 15M, 5000k or 30000000b; nothing when the text
/// does not end in a unit letter. Negative or overflowing sizes give the largest size.
std::optional<std::uint64_t> piece_size_from_text(std::string_view text);
