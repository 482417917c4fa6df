// Which piece numbers can lead to a piece in a directory: those some entry's name ends with,
// so that a thousand numbers cost a directory read and a few look-ups.
#pragma once

#include <bitset>
#include <optional>
#include <string_view>

/// One bit for each piece number, 0 to 999.
using piece_numbers = std::bitset<1000>;

/// The numbers that the names of the entries beside `name` (in the directory the system
/// looks its last part up in) end with; nothing where the directory cannot be read to its
/// end or is large, when only looking up every number tells.
std::optional<piece_numbers> numbers_beside(std::string_view name);
