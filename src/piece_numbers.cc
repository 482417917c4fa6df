#include "piece_numbers.h"

#include <cstddef>

#include "file.h"
#include "names.h"

namespace {

// Past this many entries, reading the directory costs more than looking up every number:
// an entry read costs a quarter to a half of a name looked up.
constexpr std::size_t most_entries_listed = 2048;

}  // namespace

// Only a number some entry ends with can lead to a piece: whatever a file system's rules
// for case, accents or short aliases, a full stop and digits stay as they are. Looking up
// only those costs a few calls instead of a thousand, which a network file system pays in
// round trips.
std::optional<piece_numbers> numbers_beside(std::string_view name) {
  piece_numbers numbers;
  const bool listed =
      list_directory_of(name, most_entries_listed, [&numbers](std::string_view entry) {
        if (const std::optional<int> number = piece_number_of(entry)) {
          numbers.set(static_cast<std::size_t>(*number));
        }
      });
  if (!listed) return std::nullopt;
  return numbers;
}
