// Files with no name at all while they are written, where the system has them: made in a
// directory, given their final name through their descriptor, or a hidden name for the
// while. Where the system has none, making one is refused as such a kernel refuses it,
// and every file is written under a temporary name instead.
#pragma once

#include <string>

#include "file.h"
#include "output_file.h"
#include "signals.h"

/// A new unnamed file in `directory`, with the mode and ACL any new file gets there, once
/// `answer` (asked first) or a file tried there tells that such a file can be named; not
/// open on failure, with errno EOPNOTSUPP where no unnamed file made there could be named.
file_descriptor create_unnamed(const std::string& directory, const char* prefix,
                               directory_answer* answer);

/// Gives the unnamed file on `fd` `name` in `directory`: with `replace` it replaces what is
/// there in one step, under a hidden name made with `prefix` on the way; without, an entry
/// under the name is never replaced.
naming name_unnamed(int fd, const std::string& directory, const char* prefix,
                    const std::string& name, bool replace);

/// Gives the unnamed file on `fd` a fresh hidden name in `directory`, watched by `removal`;
/// the name, empty on failure.
std::string name_for_the_while(int fd, const std::string& directory, const char* prefix,
                               removal_on_interrupt& removal);
