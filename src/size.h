// The size text of a split: a number and a unit letter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// The piece size of a size text such as 15M, 5000k or 30000000b; nothing when the text
/// does not end in a unit letter. Negative or overflowing sizes give the largest size.
std::optional<std::uint64_t> piece_size_from_text(std::string_view text);

/// Whether the number of a size text holds anything but digits after the blanks and the sign
/// that strtoll skips, as in 15MB, 15MiB or 1.5M, which are read only up to that character.
bool size_text_has_more_than_digits(std::string_view text);

/// What a size text that no unit letter ends was likely meant as, in sizes that are taken,
/// as the words of a hint: "4G is 4096M; FAT holds at most 4095M in a file" for a larger
/// unit, "15 has no unit: 15b, 15k or 15M" for digits alone; nothing for other texts.
std::optional<std::string> size_meant_without_unit(std::string_view text);

/// What a size text read as `read_as` bytes up to its unit's B was likely meant as, in
/// sizes that are taken: "25MB is 25 bytes here; 25 000 000 bytes is 25000000b, 25 MiB is
/// 25M", or for 25MiB the binary size alone; nothing for other texts.
std::optional<std::string> size_meant_in_bytes(std::string_view text, std::uint64_t read_as);
