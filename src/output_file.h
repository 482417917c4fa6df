// The files the programs make, the split's pieces and the join's file: written where no one
// sees them and given their final names only when whole, so that no stop leaves a
// half-written file under such a name or any other.
#pragma once

#include <optional>
#include <string>

#include "file.h"
#include "final_place.h"
#include "medium.h"
#include "signals.h"

/// How naming the finished file went.
enum class naming { named, name_taken, failed };

/// What making a file tells of its directory, kept by a caller that makes many files there
/// so that the system is asked once: whether unnamed files made there can be named,
/// where a directory's flags cannot be read, whether a name made there can go again, and
/// when its file system tells of a write that failed.
struct directory_answer {
  std::optional<bool> unnamed_files_named;
  std::optional<bool> names_can_go;
  std::optional<write_reporting> reporting;
};

/// A file while it is written, in the directory it is to be named in. Where the file system
/// allows and names can be given to such a file, it has no name at all until it is named,
/// so even a killed program leaves nothing; elsewhere it has a hidden temporary name, made
/// of `temporary_prefix` and random letters, that goes away with this object and on an
/// interrupting signal.
class output_file {
 public:
  /// Creates the file in `directory` with the mode and ACL any new file gets there, taking
  /// and keeping what `answer`, if any, knows of the directory; not open on failure, with
  /// errno telling why.
  output_file(const std::string& directory, const char* temporary_prefix,
              directory_answer* answer = nullptr);
  ~output_file();
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  int get() const { return file_.get(); }
  bool is_open() const { return file_.is_open(); }
  /// Ends the writing and returns what closing reports, where a write may still fail, and
  /// begins to write the file out to its medium; the file stays at hand for naming.
  int end_writing();
  /// Waits until the finished file's data is on its medium, so that a power cut after the
  /// naming cannot leave the name on what the system had not yet written; false on
  /// failure, with errno telling why.
  bool make_durable();
  /// Whether make_durable() has anything to wait for: the file is open and its file system
  /// keeps data that is not yet on its medium.
  bool may_need_sync() const {
    return open_before_naming() && reporting_ != write_reporting::at_write;
  }
  /// When its file system tells of a write that failed, where the caller's answer told.
  std::optional<write_reporting> reporting() const { return reporting_; }
  /// Closes the finished file, so that it holds no descriptor while it waits for its name,
  /// giving it a hidden temporary name first if it has none; false on failure, with errno
  /// telling why, the file still open.
  bool close_until_named();

 private:
  friend naming give_final_name(output_file&, const std::string&, bool);

  /// Where the file stands; every member that moves it on sets it.
  enum class state {
    not_made,            // making it failed: no descriptor, no name
    unnamed,             // open, with no name at all
    hidden_name,         // open under its hidden temporary name
    closed_until_named,  // closed, under its hidden temporary name
    named,               // under its final name, which stays when this object goes
  };
  bool open_before_naming() const {
    return state_ == state::unnamed || state_ == state::hidden_name;
  }
  bool has_hidden_name() const {
    return state_ == state::hidden_name || state_ == state::closed_until_named;
  }

  std::string directory_;
  const char* temporary_prefix_;
  file_descriptor file_;
  state state_ = state::not_made;
  std::string temporary_name_;  // while it has a hidden name
  removal_on_interrupt removal_;
  /// As the caller's answer tells; without one, unknown, and taken for a file system that
  /// tells only at the close.
  std::optional<write_reporting> reporting_;
};

/// Gives the file what the regular file it is to replace at `place` has: its owner and
/// group where this process may set them, its permission bits, its access ACL and extended
/// attributes, each one this process may set; false on failure. The set-user-ID and
/// set-group-ID bits and the file capabilities are not given: the new content never ran
/// with those rights.
bool take_after_replaced_file(output_file& output, const final_place& place);

/// Gives the finished file `name`: with `replace` it replaces what is there in one step;
/// without, an entry under the name, even one that appeared meanwhile, is never replaced.
naming give_final_name(output_file& output, const std::string& name, bool replace);
