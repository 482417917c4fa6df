// Where a finished file takes its name, and whether the system lets it be put there: a
// symbolic link under the name followed as an open follows it, and what keeps an entry
// from change (its flags, a sticky directory, the kernel's protection of shared ones).
#pragma once

#include <optional>
#include <string>

#include "file.h"

/// Where the finished file takes its name, and what it replaces there.
struct final_place {
  /// The name, or the file that a symbolic link under it leads to, named without links.
  std::string name;
  /// The directory the file is written in meanwhile, beside that name: "." for a name in
  /// the current directory.
  std::string directory = ".";
  /// The regular file it replaces, if any.
  std::optional<file_status> replaced;
};

/// Where a file is to be named `name`. Without `replace`, the name itself. With it, a
/// symbolic link is followed as an open follows it, so the system's protections of links
/// in shared directories hold: the file it leads to is replaced, and a link that leads
/// nowhere gets the file where it leads. Nothing where the system tells already that the
/// naming would fail (a directory, a file flagged against change, another user's file in a
/// sticky directory, a name the system refuses), with errno telling why.
std::optional<final_place> find_final_place(const std::string& name, bool replace);
/// find_final_place() with `replace` of a name whose entry the caller has looked up
/// already: `entry` as status_of_entry() told it, nothing where there is none.
std::optional<final_place> final_place_of_entry(const std::string& name,
                                                const std::optional<file_status>& entry);

/// Whether the entry `name` in `directory`, if any, may be replaced by another file, as far
/// as the system tells: false for a directory (EISDIR), a file flagged against change or
/// an entry the directory keeps (EPERM), and another user's file the kernel protects
/// (EACCES).
bool may_be_replaced(const std::string& name, const std::string& directory);

/// Whether a name once made in `directory` can never go again, as in an append-only
/// directory; false where that cannot be told.
bool directory_keeps_every_name(const std::string& directory);
