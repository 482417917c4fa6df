// Fresh names for the join's temporary files: a prefix and random letters, taken until one
// is free.
#pragma once

#include <cerrno>
#include <string>

#include "file.h"
#include "interrupt.h"

/// ".quarmel-join-" and six random letters; empty on failure, with errno telling why.
std::string random_temporary_name();

/// `name` in `directory`, "." being the current one.
std::string name_in(const std::string& directory, const std::string& name);

/// A name in `directory` that nothing else has, made by `make` (handed the whole name;
/// false with errno on failure, EEXIST for a name that is taken); empty when no fresh name
/// could be made.
template <typename Make>
std::string make_under_fresh_name(const std::string& directory, Make&& make) {
  constexpr int tries = 100;
  for (int attempt = 0; attempt < tries; ++attempt) {
    const std::string random = random_temporary_name();
    if (random.empty()) return {};
    std::string name = name_in(directory, random);
    if (make(name)) return name;
    if (errno != EEXIST) return {};
  }
  errno = EEXIST;
  return {};
}

/// A new file for writing under a fresh temporary name in `directory`, which goes into
/// `name`, watched by `removal` from the moment the name exists; not open on failure.
file_descriptor create_under_fresh_name(const std::string& directory, std::string& name,
                                        removal_on_interrupt& removal);
