// Base names and display names: a base name holds no separator and is the path's last
// component; a display name is the name below 30 characters, and 30 characters otherwise,
// made of the name's first 10 and last 17.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "names.h"

namespace {

void check_base_name(std::string_view path, std::string_view separators) {
  const std::string base = strip_path(path, separators);
  if (base.find_first_of(separators) != std::string::npos) std::abort();
  if (!path.ends_with(base)) std::abort();
  // Nothing but a separator may stand before it: it is the whole last component.
  const std::size_t before = path.size() - base.size();
  if (before > 0 && separators.find(path[before - 1]) == std::string_view::npos) std::abort();
}

void check_display_name(std::string_view name) {
  const std::string shown = shorten_path(name);
  if (name.size() < 30) {
    if (shown != name) std::abort();
    return;
  }
  const std::string_view view = shown;
  if (shown.size() != 30 || view.substr(0, 10) != name.substr(0, 10) ||
      view.substr(10, 3) != "..." || view.substr(13) != name.substr(name.size() - 17)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  check_base_name(path, "/");
  check_base_name(path, "/\\");
  check_display_name(path);
  return 0;
}
