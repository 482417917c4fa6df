// What a run leaves behind: its finished files given their names, a split's pieces as one
// change that is undone on a failure, and every name on the medium before the run reports
// it done.
#pragma once

#include <string>
#include <vector>

#include "file.h"
#include "output_file.h"

/// A finished file, its data on its medium, and where it takes its name.
struct file_to_name {
  output_file* file;
  const final_place* place;
};

/// How the naming went.
enum class name_outcome {
  named,          // every name given and on the medium
  name_taken,     // a file that may not replace found the name taken; nothing changed
  not_named,      // nothing changed, errno telling why
  not_on_medium,  // every name given, but writing the names out failed, errno telling why
};

/// Gives the finished file the name `place` tells, replacing what is there only with
/// `replace`, then writes the name out to the medium.
name_outcome name_file(output_file& file, const final_place& place, bool replace);

/// Gives every file of `set` its name over whatever has it now, and takes away the entries
/// `removed` names (in the current directory), as one change: first the entry under the
/// first file's name goes, then the others' entries, each file is named from the last to
/// the first, and what went is removed once all are named. At no instant is there a first
/// name beside names of two sets, so a run stopped between two steps leaves no set that a
/// join takes. Every name is checked before the first step, and on a failure every step
/// taken is undone, the old entries back under their names. Then the directories are
/// written out to their medium, the current one through `here`, the lock held on it.
name_outcome name_set(const std::vector<file_to_name>& set, const std::vector<std::string>& removed,
                      const directory_lock& here);
