// Where a finished file takes its name on Windows: a name the system refuses, or would take
// for another file, is refused before anything is written; a link under the name is
// replaced itself, so nothing is followed.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "final_place.h"
#include "system_windows.h"

namespace {

// Characters no name may hold there: a merged name has no drive before it, so a colon
// among them too. A device's name, or one the system would shorten to another file's,
// would have the join's file named as something else than the file it is.
bool name_is_refused(const std::string& name) {
  return name_is_reserved(name) || std::any_of(name.begin(), name.end(), [](char c) {
           return static_cast<unsigned char>(c) < 0x20 || std::strchr("<>:\"|?*", c) != nullptr;
         });
}

}  // namespace

std::optional<final_place> find_final_place(const std::string& merged_name, bool replace) {
  // A name refused is refused before anything is asked of it.
  if (merged_name.empty() || name_is_refused(merged_name)) {
    return final_place_of_entry(merged_name, std::nullopt);
  }
  return final_place_of_entry(merged_name,
                              replace ? status_of_entry(merged_name.c_str()) : std::nullopt);
}

std::optional<final_place> final_place_of_entry(const std::string& merged_name,
                                                const std::optional<file_status>& entry) {
  if (merged_name.empty() || name_is_refused(merged_name)) {
    set_errno_from(merged_name.empty() ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_NAME);
    return std::nullopt;
  }
  final_place place{.name = merged_name, .directory = ".", .replaced = std::nullopt};
  if (entry && entry->directory) {
    errno = EISDIR;
    return std::nullopt;
  }
  if (entry && entry->regular) place.replaced = entry;
  return place;
}

bool may_be_replaced(const std::string& name, const std::string& /*directory*/) {
  const std::optional<file_status> entry = status_of_entry(name.c_str());
  if (!entry) return errno == ENOENT;
  if (entry->directory) {
    errno = EISDIR;
    return false;
  }
  return true;
}
