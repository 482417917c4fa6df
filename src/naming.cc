#include "naming.h"

#include <algorithm>
#include <cerrno>

#include "file.h"
#include "fresh_name.h"

namespace {

// Writes out every directory a name was made or removed in, the current one through the
// lock held on it.
name_outcome write_out(const std::vector<std::string>& directories, const directory_lock& here) {
  for (const std::string& directory : directories) {
    if (!(directory == "." ? here.sync() : sync_directory(directory))) {
      return name_outcome::not_on_medium;
    }
  }
  return name_outcome::named;
}

// One change the naming made, and what undoes it.
struct change {
  std::string name;   // the name given, or the name an old entry was taken from
  std::string aside;  // where that old entry went meanwhile; empty for a name given
};

// The changes made so far, undone on a failure in the reverse order they were made.
class naming_steps {
 public:
  naming_steps() = default;
  naming_steps(const naming_steps&) = delete;
  naming_steps& operator=(const naming_steps&) = delete;
  ~naming_steps() {
    if (!done_) undo();
  }

  // Gives the entry under `name`, if any, a hidden name in `directory` until the new set is
  // named; false on failure, with errno telling why, and for a directory.
  bool move_aside(const std::string& name, const std::string& directory) {
    const std::optional<file_status> entry = status_of_entry(name.c_str());
    if (!entry) return errno == ENOENT;
    // What took the name since it was checked is not the user's to lose.
    if (entry->directory) {
      errno = EISDIR;
      return false;
    }
    std::string aside = make_under_fresh_name(directory, piece_prefix, [&](const std::string& to) {
      if (status_of_entry(to.c_str())) {
        errno = EEXIST;
        return false;
      }
      return rename_entry(name.c_str(), to.c_str());
    });
    if (aside.empty()) return false;
    changes_.push_back({.name = name, .aside = std::move(aside)});
    return true;
  }

  // Gives `file` its name, which no entry has now; false on failure, with errno telling why.
  bool give_name(const file_to_name& file) { return try_name(file) == naming::named; }

  // Gives `file` its name, moving aside what has it first where something has: most names
  // are free, and the naming finds out with no look-up of its own.
  bool give_name_over(const file_to_name& file) {
    const naming tried = try_name(file);
    if (tried != naming::name_taken) return tried == naming::named;
    return move_aside(file.place->name, file.place->directory) && give_name(file);
  }

  // Keeps every change, and removes the old entries that were moved aside.
  void keep() {
    done_ = true;
    for (const change& made : changes_) {
      // One that stays is hidden, and no join takes it.
      if (!made.aside.empty()) (void)remove_entry(made.aside.c_str());
    }
  }

 private:
  naming try_name(const file_to_name& file) {
    const naming given = give_final_name(*file.file, file.place->name, false);
    if (given == naming::named) changes_.push_back({.name = file.place->name, .aside = {}});
    if (given == naming::name_taken) errno = EEXIST;
    return given;
  }

  void undo() {
    const int error = errno;
    for (auto made = changes_.rbegin(); made != changes_.rend(); ++made) {
      if (made->aside.empty()) {
        (void)remove_entry(made->name.c_str());
      } else {
        (void)rename_entry(made->aside.c_str(), made->name.c_str());
      }
    }
    errno = error;
  }

  std::vector<change> changes_;
  bool done_ = false;
};

// Whether every name the naming touches may be changed, as far as the system tells.
bool may_change_every_name(const std::vector<file_to_name>& set,
                           const std::vector<std::string>& removed) {
  return std::all_of(set.begin(), set.end(),
                     [](const file_to_name& file) {
                       return may_be_replaced(file.place->name, file.place->directory);
                     }) &&
         std::all_of(removed.begin(), removed.end(),
                     [](const std::string& name) { return may_be_replaced(name, "."); });
}

bool apply(const std::vector<file_to_name>& set, const std::vector<std::string>& removed,
           naming_steps& steps) {
  const file_to_name& first = set.front();
  if (!steps.move_aside(first.place->name, first.place->directory)) return false;
  for (const std::string& name : removed) {
    if (!steps.move_aside(name, ".")) return false;
  }
  for (auto file = set.rbegin(); file != set.rend(); ++file) {
    if (&*file != &first && !steps.give_name_over(*file)) return false;
  }
  return steps.give_name(first);
}

// Every directory the naming of `set` and `removed` changes, each once.
std::vector<std::string> directories_of(const std::vector<file_to_name>& set,
                                        const std::vector<std::string>& removed) {
  std::vector<std::string> directories;
  if (!removed.empty()) directories.emplace_back(".");
  for (const file_to_name& file : set) {
    if (std::find(directories.begin(), directories.end(), file.place->directory) ==
        directories.end()) {
      directories.push_back(file.place->directory);
    }
  }
  return directories;
}

}  // namespace

name_outcome name_file(output_file& file, const final_place& place, bool replace) {
  switch (give_final_name(file, place.name, replace)) {
    case naming::named:
      return sync_directory(place.directory) ? name_outcome::named : name_outcome::not_on_medium;
    case naming::name_taken:
      return name_outcome::name_taken;
    case naming::failed:
      return name_outcome::not_named;
  }
  return name_outcome::not_named;
}

name_outcome name_set(const std::vector<file_to_name>& set, const std::vector<std::string>& removed,
                      const directory_lock& here) {
  if (set.empty()) return name_outcome::named;
  if (!may_change_every_name(set, removed)) return name_outcome::not_named;
  {
    naming_steps steps;
    if (!apply(set, removed, steps)) return name_outcome::not_named;
    steps.keep();
  }
  return write_out(directories_of(set, removed), here);
}
