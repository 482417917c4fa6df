// The join's output: written under a temporary name in the current directory and given
// its final name only when whole, so no stop leaves a half-written file under that name.
#pragma once

#include <string>

#include "file.h"

/// The merged file while it is written. Its temporary name goes away with this object and
/// on any interrupting signal, unless the file was named first. One exists at a time.
class output_file {
 public:
  /// Creates the temporary file with the mode a new file gets; not open on failure, with
  /// errno telling why.
  output_file();
  ~output_file();
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  int get() const { return file_.get(); }
  bool is_open() const { return file_.is_open(); }
  /// Closes the file and returns close's result: a write can fail only there.
  int close() { return file_.close(); }

 private:
  file_descriptor file_;
};

/// How naming the finished file went.
enum class naming { named, name_taken, failed };

/// Gives the closed file `name`: with `replace` it replaces what is there in one step;
/// without, an entry that appeared under the name in the meantime is never replaced.
naming give_final_name(output_file& output, const std::string& name, bool replace);
