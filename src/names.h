// Name rules shared by the split and the join, and the piece numbers that a directory's
// entries end with.
#pragma once

#include <bitset>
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

// Which piece numbers can lead to a piece in a directory: those some entry's name ends with,
// so that a thousand numbers cost a directory read and a few look-ups.

/// One bit for each piece number, 0 to 999.
using piece_numbers = std::bitset<1000>;

/// The numbers that the names of the entries beside `name` (in the directory the system
/// looks its last part up in) end with, and in `not_files`, where given, those of them that
/// some entry the listing tells is no regular file (a link, a FIFO, a device) ends with; nothing
/// where the directory cannot be read to its end or is large, when only looking up every
/// number tells.
std::optional<piece_numbers> numbers_beside(std::string_view name,
                                            piece_numbers* not_files = nullptr);
