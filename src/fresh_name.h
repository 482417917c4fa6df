// Fresh names for the files the programs write before they name them: a prefix and random
// letters, taken until one is free. Each prefix starts with a full stop and ends in letters,
// so that neither a join nor a shell pattern such as NAME.[0-9][0-9][0-9] takes such a file.
#pragma once

#include <cerrno>
#include <string>

#include "file.h"
#include "signals.h"

/// The prefixes of the join's file and of the split's pieces.
inline constexpr const char* join_prefix = ".quarmel-join-";
inline constexpr const char* piece_prefix = ".quarmel-piece-";

/// `prefix` and six random letters; empty on failure, with errno telling why.
std::string random_temporary_name(const char* prefix);

/// `name` in `directory`, "." being the current one.
std::string name_in(const std::string& directory, const std::string& name);

/// A name in `directory` that nothing else has, `prefix` and random letters, made by `make`
/// (handed the whole name; false with errno on failure, EEXIST for a name that is taken);
/// empty when no fresh name could be made.
template <typename Make>
std::string make_under_fresh_name(const std::string& directory, const char* prefix, Make&& make) {
  constexpr int tries = 100;
  for (int attempt = 0; attempt < tries; ++attempt) {
    const std::string random = random_temporary_name(prefix);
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
file_descriptor create_under_fresh_name(const std::string& directory, const char* prefix,
                                        std::string& name, removal_on_interrupt& removal);
