// Where a name leads through its symbolic links, found step by step as the system follows
// them, for systems that cannot name the file an open of the name finds.
#pragma once

#include <optional>
#include <string>

#include "file.h"

/// What a name leads to through its symbolic links.
struct link_target {
  /// Its path, with no symbolic link in it.
  std::string path;
  /// The status of the entry there; nothing where there is none, as behind a link that
  /// leads nowhere.
  std::optional<file_status> status;
};

/// Follows the symbolic links of `name` one step at a time, with each directory on the way
/// held open, so that every step is taken in the directory the step before found. A link
/// in a sticky directory that all may write in is followed only where it is this user's
/// or the directory owner's, as Linux protects such links. Nothing on failure, with errno
/// telling why: ELOOP past 40 links, ENOENT or ENOTDIR where a directory on the way is
/// missing or no directory, EACCES, and ENOENT where the path found leads elsewhere by the
/// time it is found.
std::optional<link_target> follow_links(const std::string& name);
