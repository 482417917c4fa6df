// Fresh names for the join's temporary files: a prefix and random letters, taken until one
// is free.
#pragma once

#include <cerrno>
#include <string>

/// ".quarmel-join-" and six random letters; empty on failure, with errno telling why.
std::string random_temporary_name();

/// A name in the current directory that nothing else has, made by `make` (false with errno
/// on failure, EEXIST for a name that is taken); empty when no fresh name could be made.
template <typename Make>
std::string make_under_fresh_name(Make&& make) {
  constexpr int tries = 100;
  for (int attempt = 0; attempt < tries; ++attempt) {
    std::string name = random_temporary_name();
    if (name.empty()) return {};
    if (make(name)) return name;
    if (errno != EEXIST) return {};
  }
  errno = EEXIST;
  return {};
}
