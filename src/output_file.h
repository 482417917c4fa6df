// The join's output: written where no one sees it and given its final name only when
// whole, so that no stop leaves a half-written file under that name or any other.
#pragma once

#include <string>

#include "file.h"
#include "interrupt.h"

/// How naming the finished file went.
enum class naming { named, name_taken, failed };

/// The merged file while it is written, in the current directory. Where the file system
/// allows, it has no name at all until it is named, so even a killed join leaves nothing;
/// elsewhere it has a temporary name that goes away with this object and on an
/// interrupting signal. One exists at a time.
class output_file {
 public:
  /// Creates the file with the mode and ACL any new file gets there; not open on failure,
  /// with errno telling why.
  output_file();
  ~output_file();
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  int get() const { return file_.get(); }
  bool is_open() const { return file_.is_open(); }
  /// Ends the writing and returns what closing reports, where a write may still fail; the
  /// file stays at hand for naming.
  int finish();

 private:
  friend naming give_final_name(output_file&, const std::string&, bool);

  file_descriptor file_;
  std::string temporary_name_;
  removal_on_interrupt removal_;
};

/// Gives the file the permission bits of the regular file `replaced` that it is to
/// replace, and its owner and group where this process may set them; false on failure.
bool take_owner_and_mode(output_file& output, const file_status& replaced);

/// Gives the finished file `name`: with `replace` it replaces what is there in one step;
/// without, an entry under the name, even one that appeared meanwhile, is never replaced.
naming give_final_name(output_file& output, const std::string& name, bool replace);
