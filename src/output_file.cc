// The files both operations make: made without a name, or under a hidden one where they
// cannot be, written out, kept closed until they are named, and named.
#include "output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fresh_name.h"
#include "platform_config.h"
#include "unnamed_file.h"

// ---- Making a file unnamed, or under a hidden name where it cannot be.

namespace {

// Whether a name made in `directory` would stay there for good. Where the flags cannot be
// read, that is tried on a name made for the purpose and removed at once, so that a split
// or a join that could name nothing there stops before it writes. In a directory that
// keeps every name, that empty file stays.
bool names_stay_in(const std::string& directory, const char* prefix, directory_answer* answer) {
  // Where they are read, directory_keeps_every_name() has told.
  if constexpr (QUARMEL_HAVE_FS_FLAGS || QUARMEL_HAVE_ST_FLAGS) return false;
  if (answer && answer->names_can_go) return !*answer->names_can_go;
  const interrupts_held held;
  // Mode 0600: it is never written, and goes again at once.
  const std::string tried =
      make_under_fresh_name(directory, prefix, [](const std::string& candidate) {
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
        return file_descriptor(::open(candidate.c_str(), flags, 0600)).is_open();
      });
  // Where no name can be made, making the file itself tells why.
  if (tried.empty()) return false;
  const bool stays = !remove_entry(tried.c_str()) && errno == EPERM;
  if (answer) answer->names_can_go = !stays;
  return stays;
}

// A new file under a fresh hidden name in `directory`, which goes into `name`, watched by
// `removal`; not open on failure, with errno telling why. A hidden name made where it could
// never go again, whether the naming fails or not, is refused (EPERM).
file_descriptor create_under_hidden_name(const std::string& directory, const char* prefix,
                                         directory_answer* answer, std::string& name,
                                         removal_on_interrupt& removal) {
  if (directory_keeps_every_name(directory) || names_stay_in(directory, prefix, answer)) {
    errno = EPERM;
    return {};
  }
  return create_under_fresh_name(directory, prefix, name, removal);
}

}  // namespace

output_file::output_file(const std::string& directory, const char* temporary_prefix,
                         directory_answer* answer)
    : directory_(directory),
      temporary_prefix_(temporary_prefix),
      file_(create_unnamed(directory, temporary_prefix, answer)) {
  if (file_.is_open()) {
    state_ = state::unnamed;
  } else if (errno == EOPNOTSUPP) {
    file_ =
        create_under_hidden_name(directory_, temporary_prefix_, answer, temporary_name_, removal_);
    if (file_.is_open()) state_ = state::hidden_name;
  }
  if (state_ != state::not_made && answer) {
    if (!answer->reporting) answer->reporting = write_reporting_of_open_file(file_.get());
    reporting_ = answer->reporting;
  }
}

output_file::~output_file() {
  if (has_hidden_name()) (void)::unlink(temporary_name_.c_str());
  removal_.stop();
}

int output_file::end_writing() {
  // Where a close tells nothing, the sync before the naming tells what failed.
  if (reporting_ == write_reporting::at_write) return 0;
  if (reporting_ == write_reporting::at_sync) {
    begin_writing_out(file_.get());
    return 0;
  }
  // Each close of a descriptor of the file flushes it and reports what failed, so closing
  // a second one tells what closing the file would; the first stays, since an unnamed file
  // gets its name through an open descriptor.
  file_descriptor second(::fcntl(file_.get(), F_DUPFD_CLOEXEC, 3));
  if (second.is_open()) {
    const int closed = second.close();
    // What is left goes out while the next piece is copied, so that the sync before the
    // naming finds little to do.
    if (closed == 0) begin_writing_out(file_.get());
    return closed;
  }
  // With no descriptor to spare, a sync tells of the writes that failed, slowly.
  if (errno == EMFILE || errno == ENFILE) return ::fsync(file_.get());
  return -1;
}

bool output_file::make_durable() {
  // A file closed until it is named was made durable before its descriptor went. A file system that
  // keeps nothing to sync (EINVAL) has nothing to wait for.
  return !may_need_sync() || sync_to_medium(file_.get()) == 0 || errno == EINVAL;
}

bool output_file::close_until_named() {
  switch (state_) {
    case state::not_made:
    case state::named:
      errno = EBADF;
      return false;
    case state::closed_until_named:
      return true;
    case state::unnamed:
    case state::hidden_name:
      break;
  }
  if (!make_durable()) return false;
  if (state_ == state::unnamed) {
    // A name made there could never go again.
    if (directory_keeps_every_name(directory_)) {
      errno = EPERM;
      return false;
    }
    temporary_name_ = name_for_the_while(file_.get(), directory_, temporary_prefix_, removal_);
    if (temporary_name_.empty()) return false;
    state_ = state::hidden_name;
  }
  // A failed close loses nothing that end_writing() had not reported: the file is whole.
  (void)file_.close();
  state_ = state::closed_until_named;
  return true;
}

// ---- Naming it.

namespace {

// Renames `from` to `to` unless `to` exists; EINVAL or ENOSYS where neither the system
// nor the file system can.
int rename_without_replacing(const char* from, const char* to) {
#if QUARMEL_HAVE_RENAMEAT2
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
#elif QUARMEL_HAVE_RENAMEX_NP
  return ::renamex_np(from, to, RENAME_EXCL);
#else
  (void)from;
  (void)to;
  errno = ENOSYS;
  return -1;
#endif
}

// How a file system says that it has no such way of naming a file. EOPNOTSUPP and ENOTSUP
// are one number on Linux and two on macOS, where renamex_np answers ENOTSUP on FAT,
// exFAT and SMB volumes.
bool naming_call_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EPERM || error == EOPNOTSUPP ||
         error == ENOTSUP;
}

// Claims `name` with an empty placeholder, which only a free name allows, and renames the
// finished file over it: a no-replace naming for file systems that have no other.
naming claim_and_rename(const std::string& temporary, const std::string& name) {
  file_descriptor placeholder = create_new_file(name.c_str());
  if (!placeholder.is_open()) return errno == EEXIST ? naming::name_taken : naming::failed;
  if (placeholder.close() == 0 && ::rename(temporary.c_str(), name.c_str()) == 0) {
    return naming::named;
  }
  const int error = errno;
  (void)::unlink(name.c_str());
  errno = error;
  return naming::failed;
}

naming name_temporary(const std::string& temporary, const std::string& name, bool replace) {
  const char* from = temporary.c_str();
  if (replace) return ::rename(from, name.c_str()) == 0 ? naming::named : naming::failed;
  if (rename_without_replacing(from, name.c_str()) == 0) return naming::named;
  if (errno == EEXIST) return naming::name_taken;
  if (!naming_call_unsupported(errno)) return naming::failed;
  // A hard link refuses an existing name too; the temporary name then goes.
  if (::link(from, name.c_str()) == 0) {
    (void)::unlink(from);
    return naming::named;
  }
  if (errno == EEXIST) return naming::name_taken;
  if (!naming_call_unsupported(errno)) return naming::failed;
  return claim_and_rename(temporary, name);
}

}  // namespace

naming give_final_name(output_file& output, const std::string& name, bool replace) {
  naming result = naming::failed;
  switch (output.state_) {
    case output_file::state::not_made:
    case output_file::state::named:
      errno = EBADF;
      return naming::failed;
    case output_file::state::unnamed:
      result =
          name_unnamed(output.get(), output.directory_, output.temporary_prefix_, name, replace);
      break;
    case output_file::state::hidden_name:
    case output_file::state::closed_until_named: {
      const interrupts_held held;
      result = name_temporary(output.temporary_name_, name, replace);
      if (result == naming::named) {
        output.temporary_name_.clear();
        output.removal_.stop();
      }
      break;
    }
  }
  if (result == naming::named) output.state_ = output_file::state::named;
  return result;
}
