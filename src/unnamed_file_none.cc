// Unnamed files where the system has none: making one is refused as a kernel without them
// refuses it, so every file is written under a temporary name, and there is never an
// unnamed file's descriptor to name.
#include <cerrno>

#include "unnamed_file.h"

file_descriptor create_unnamed(const std::string& /*directory*/, const char* /*prefix*/,
                               directory_answer* /*answer*/) {
  errno = EOPNOTSUPP;
  return {};
}

naming name_unnamed(int /*fd*/, const std::string& /*directory*/, const char* /*prefix*/,
                    const std::string& /*name*/, bool /*replace*/) {
  errno = EBADF;
  return naming::failed;
}

std::string name_for_the_while(int /*fd*/, const std::string& /*directory*/, const char* /*prefix*/,
                               removal_on_interrupt& /*removal*/) {
  errno = EBADF;
  return {};
}
