#include "names.h"

#include <cstddef>
#include <cstdio>

#include "file.h"
#include "utf8.h"

namespace {

// Past this many entries, reading the directory costs more than looking up every number:
// an entry read costs a quarter to a half of a name looked up.
constexpr std::size_t most_entries_listed = 2048;

}  // namespace

std::string strip_path(std::string_view path, std::string_view separators) {
  // Where the system has drives, "D:name" is a name in D:'s current directory.
  path.remove_prefix(drive_prefix_length(path));
  const auto last = path.find_last_of(separators);
  // A path that ends in a separator gives an empty string.
  return std::string(last == std::string_view::npos ? path : path.substr(last + 1));
}

std::string shorten_path(std::string_view name) {
  constexpr std::size_t shown_whole_below = 30;
  constexpr std::size_t head = 10;
  constexpr std::size_t tail = 17;
  if (name.size() < shown_whole_below) return std::string(name);
  std::size_t head_end = head;
  // At least 30 bytes remain here, so this cannot wrap, and 10 + 3 + 17 never exceeds the original
  // length.
  std::size_t tail_start = name.size() - tail;
  // A cut inside a character would show as garbage; other names are cut by byte.
  if (is_valid_utf8(name)) {
    head_end = boundary_at_or_before(name, head_end);
    tail_start = boundary_at_or_after(name, tail_start);
  }
  std::string shown(name.substr(0, head_end));
  shown += "...";
  shown += name.substr(tail_start);
  return shown;
}

std::string piece_name(std::string_view stem, int number) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, ".%03d", number);
  std::string name(stem);
  name += suffix;
  return name;
}

std::optional<int> piece_number_of(std::string_view name) {
  const std::size_t n = name.size();
  if (n < 4 || name[n - 4] != '.') return std::nullopt;
  int number = 0;
  for (const char digit : name.substr(n - 3)) {
    if (digit < '0' || digit > '9') return std::nullopt;
    // For ".042" the number goes 0, 4, 42.
    number = number * 10 + (digit - '0');
  }
  return number;
}

std::optional<first_piece_name> read_first_piece_name(std::string_view name) {
  const std::size_t n = name.size();
  if (n < 4 || name[n - 4] != '.' || (name.back() != '0' && name.back() != '1')) {
    return std::nullopt;
  }
  // "a.zip.001" gives stem "a.zip" and number 1; the stem views the caller's characters, which
  // must outlive it.
  return first_piece_name{.stem = name.substr(0, n - 4), .number = name.back() - '0'};
}

// Only a number some entry ends with can lead to a piece: whatever a file system's rules
// for case, accents or short aliases, a full stop and digits stay as they are. Looking up
// only those costs a few calls instead of a thousand, which a network file system pays in
// round trips.
std::optional<piece_numbers> numbers_beside(std::string_view name, piece_numbers* not_files) {
  piece_numbers numbers;
  const bool listed = list_directory_of(name, most_entries_listed,
                                        [&](std::string_view entry, bool other_than_a_file) {
                                          const std::optional<int> number = piece_number_of(entry);
                                          if (!number) return;
                                          numbers.set(static_cast<std::size_t>(*number));
                                          if (not_files && other_than_a_file) {
                                            not_files->set(static_cast<std::size_t>(*number));
                                          }
                                        });
  if (!listed) return std::nullopt;
  return numbers;
}
