// The join's name check: what it accepts names a run whose pieces are named like the name
// given, and what it refuses does not end like .000 or .001.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "func.h"
#include "merge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const std::optional<first_piece_name> first = read_first_piece_name(name);
  const bool looks_like_a_piece = name.size() >= 4 && name[name.size() - 4] == '.' &&
                                  (name.ends_with('0') || name.ends_with('1'));
  if (first.has_value() != looks_like_a_piece) std::abort();
  if (!first) return 0;
  if (first->number != 0 && first->number != 1) std::abort();
  // The stem is the name without its extension, and its pieces' names are as long.
  if (!name.starts_with(first->stem) || first->stem.size() + 4 != name.size()) std::abort();
  const std::string piece = piece_name(first->stem, first->number);
  if (piece.size() != name.size() || !std::string_view(piece).starts_with(first->stem)) {
    std::abort();
  }
  if (piece.back() != name.back()) std::abort();
  return 0;
}
