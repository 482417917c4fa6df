// Name rules shared by the split and the join.
#pragma once

#include <optional>
#include <string>
#include <string_view>

/// The characters of `path` after its last character from `separators`; the whole path
/// when it has none. A leading drive, where the system has drives, is a directory too.
std::string strip_path(std::string_view path, std::string_view separators);

/// `name` itself below 30 bytes; otherwise its first 10, "..." and its last 17, or fewer
/// where that keeps a name of valid UTF-8 from being cut inside a character.
std::string shorten_path(std::string_view name);

/// The name of piece `number` (0 to 999) of `stem`: the stem, a full stop and three digits.
std::string piece_name(std::string_view stem, int number);

/// The number `name` ends with as a piece's name ends: a full stop and three digits;
/// nothing for any other name.
std::optional<int> piece_number_of(std::string_view name);

/// What the name of a run's first piece tells: the stem its pieces share and the number
/// the run starts at.
struct first_piece_name {
  std::string_view stem;
  int number = 1;
};

/// Nothing unless `name` ends like .000 or .001: a full stop four characters from the end
/// and a last character of 0 or 1, which is the first number.
std::optional<first_piece_name> read_first_piece_name(std::string_view name);
