// Base names and display names: a base name holds no separator and is the path's last
// component; a display name is the name below 30 bytes, and otherwise made of the name's
// first 10 and last 17 bytes, or of whole characters within them where it is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "names.h"
#include "utf8.h"

namespace {

void check_base_name(std::string_view path, std::string_view separators) {
  const std::string base = strip_path(path, separators);
  if (base.find_first_of(separators) != std::string::npos) std::abort();
  if (!path.ends_with(base)) std::abort();
  // Nothing but a separator may stand before it: it is the whole last component.
  const std::size_t before = path.size() - base.size();
  if (before > 0 && separators.find(path[before - 1]) == std::string_view::npos) std::abort();
}

bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U;
}

// Whether `shown` is the first `head` bytes of `name`, "..." and its last `tail`, where
// neither part could take one more character of valid UTF-8 within 10 and 17 bytes.
bool shows_whole_characters(std::string_view name, std::string_view shown, std::size_t head,
                            std::size_t tail) {
  if (shown.size() != head + 3 + tail || shown.substr(0, head) != name.substr(0, head) ||
      shown.substr(head, 3) != "..." || shown.substr(head + 3) != name.substr(name.size() - tail)) {
    return false;
  }
  for (std::size_t at = head; at <= 10; ++at) {
    if (at > head ? !is_continuation(name[at]) : is_continuation(name[at])) return false;
  }
  const std::size_t tail_start = name.size() - tail;
  for (std::size_t at = name.size() - 17; at <= tail_start; ++at) {
    if (at < tail_start ? !is_continuation(name[at]) : is_continuation(name[at])) return false;
  }
  return true;
}

void check_display_name(std::string_view name) {
  const std::string shown = shorten_path(name);
  if (name.size() < 30) {
    if (shown != name) std::abort();
    return;
  }
  const std::string_view view = shown;
  if (!is_valid_utf8(name)) {
    if (shown.size() != 30 || view.substr(0, 10) != name.substr(0, 10) ||
        view.substr(10, 3) != "..." || view.substr(13) != name.substr(name.size() - 17)) {
      std::abort();
    }
    return;
  }
  // A character takes at most four bytes, so each part loses at most three.
  if (!is_valid_utf8(shown)) std::abort();
  for (std::size_t head = 7; head <= 10; ++head) {
    for (std::size_t tail = 14; tail <= 17; ++tail) {
      if (shows_whole_characters(name, view, head, tail)) return;
    }
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  check_base_name(path, "/");
  check_base_name(path, "/\\");
  check_display_name(path);
  return 0;
}
