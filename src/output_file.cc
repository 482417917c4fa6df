// The files both operations make: how a file is made without a name, or under a hidden one
// where it cannot be, how it is written out, and how it is named.
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fresh_name.h"
#include "platform_config.h"

// ---- Making a file unnamed, or under a hidden name where it cannot be.

namespace {

#if QUARMEL_HAVE_O_TMPFILE
// Linking the descriptor itself takes one lookup fewer; where the system lets only the
// privileged do it (ENOENT), linking through /proc needs no privilege.
int link_descriptor(int fd, const char* name) {
#ifdef AT_EMPTY_PATH
  if (::linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM) return -1;
#endif
  return ::linkat(AT_FDCWD, path_through_proc(fd).c_str(), AT_FDCWD, name, AT_SYMLINK_FOLLOW);
}

// Whether /proc leads to the file open on `fd`, as an unnamed file needs to get a name.
bool reachable_through_proc(int fd) {
  const std::optional<file_identity> opened = identity_of_open_file(fd);
  const std::optional<file_status> through_proc = status_of_name(path_through_proc(fd).c_str());
  return opened && through_proc && through_proc->identity == *opened;
}

// How a system that forbids giving an unnamed file a name (a sandbox that denies links)
// says so; EOPNOTSUPP and ENOTSUP as in naming_call_unsupported.
bool naming_refused(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS;
}

// Whether unnamed files can be given a name in `directory`: tried on one made for the
// purpose, under a fresh name that goes again at once (a file once named and unnamed
// again can never be named), so that a join the system would not let name its file
// writes under a temporary name instead of copying everything in vain. Nothing on another
// failure, with errno telling why. An append-only directory would keep the name tried;
// linking works there.
std::optional<bool> unnamed_files_can_be_named(const std::string& directory, const char* prefix) {
  if (directory_keeps_every_name(directory)) return true;
  const interrupts_held held;
  const file_descriptor tried_file(
      ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  // Where open() refuses so, the file system has no unnamed files.
  if (!tried_file.is_open()) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return false;
    return std::nullopt;
  }
  if (!reachable_through_proc(tried_file.get())) return false;
  const std::string tried =
      make_under_fresh_name(directory, prefix, [&](const std::string& candidate) {
        return link_descriptor(tried_file.get(), candidate.c_str()) == 0;
      });
  if (tried.empty()) {
    if (naming_refused(errno)) return false;
    return std::nullopt;
  }
  if (::unlink(tried.c_str()) != 0) return std::nullopt;
  return true;
}

// Mode 0666: the umask or the directory's default ACL shape it as any new file. EOPNOTSUPP
// where the file system has no unnamed files or such a file could not be named. The
// question is asked before the file is made, so that the file and the one tried are never
// open together: a limit of open files that lets one piece be written lets it be made.
file_descriptor create_unnamed(const std::string& directory, const char* prefix,
                               directory_answer* answer) {
  std::optional<bool> named = answer ? answer->unnamed_files_named : std::nullopt;
  if (!named) {
    named = unnamed_files_can_be_named(directory, prefix);
    if (!named) return {};
    if (answer) answer->unnamed_files_named = named;
  }
  if (!*named) {
    errno = EOPNOTSUPP;
    return {};
  }
  file_descriptor file(::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (!file.is_open() && (errno == EISDIR || errno == EINVAL)) errno = EOPNOTSUPP;
  return file;
}
#else
// Without unnamed files every file is written under a temporary name.
file_descriptor create_unnamed(const std::string& /*directory*/, const char* /*prefix*/,
                               directory_answer* /*answer*/) {
  errno = EOPNOTSUPP;
  return {};
}
#endif

#if QUARMEL_HAVE_FS_FLAGS || QUARMEL_HAVE_ST_FLAGS
bool names_stay_in(const std::string& /*directory*/, const char* /*prefix*/,
                   directory_answer* /*answer*/) {
  // The directory's flags tell.
  return false;
}
#else
// Where the flags cannot be read, whether `directory` lets a name go again is tried on one
// made for the purpose and removed at once, so that a split or a join that could name
// nothing there stops before it writes. In a directory that keeps every name, that empty
// file stays.
bool names_stay_in(const std::string& directory, const char* prefix, directory_answer* answer) {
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
#endif

}  // namespace

output_file::output_file(const std::string& directory, const char* temporary_prefix,
                         directory_answer* answer)
    : directory_(directory),
      temporary_prefix_(temporary_prefix),
      file_(create_unnamed(directory, temporary_prefix, answer)) {
  if (!file_.is_open() && errno == EOPNOTSUPP) {
    // A temporary name made there could never go again, whether the naming fails or not.
    if (directory_keeps_every_name(directory_) ||
        names_stay_in(directory_, temporary_prefix_, answer)) {
      errno = EPERM;
      return;
    }
    file_ = create_under_fresh_name(directory_, temporary_prefix_, temporary_name_, removal_);
  }
  if (file_.is_open() && answer) {
    if (!answer->reporting) answer->reporting = write_reporting_of_open_file(file_.get());
    reporting_ = *answer->reporting;
  }
}

output_file::~output_file() {
  if (!temporary_name_.empty()) (void)::unlink(temporary_name_.c_str());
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

#if QUARMEL_HAVE_O_TMPFILE
// Replacing renames, and renaming needs a name to rename from: the unnamed file has one
// only while the signals that would leave it behind are held back.
naming replace_with_unnamed(int fd, const std::string& directory, const char* prefix,
                            const std::string& name) {
  if (directory_keeps_every_name(directory)) {
    errno = EPERM;
    return naming::failed;
  }
  const interrupts_held held;
  const std::string temporary = make_under_fresh_name(
      directory, prefix,
      [fd](const std::string& candidate) { return link_descriptor(fd, candidate.c_str()) == 0; });
  if (temporary.empty()) return naming::failed;
  if (::rename(temporary.c_str(), name.c_str()) == 0) return naming::named;
  const int error = errno;
  (void)::unlink(temporary.c_str());
  errno = error;
  return naming::failed;
}

naming name_unnamed(int fd, const std::string& directory, const char* prefix,
                    const std::string& name, bool replace) {
  if (link_descriptor(fd, name.c_str()) == 0) return naming::named;
  if (errno != EEXIST) return naming::failed;
  return replace ? replace_with_unnamed(fd, directory, prefix, name) : naming::name_taken;
}

// Gives the unnamed file on `fd` a fresh hidden name in `directory`, watched by `removal`;
// the name, empty on failure.
std::string name_for_the_while(int fd, const std::string& directory, const char* prefix,
                               removal_on_interrupt& removal) {
  // No signal comes between the name's making and its watch.
  const interrupts_held held;
  std::string name = make_under_fresh_name(directory, prefix, [fd](const std::string& candidate) {
    return link_descriptor(fd, candidate.c_str()) == 0;
  });
  if (!name.empty()) removal.watch(name.c_str());
  return name;
}
#else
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
#endif

}  // namespace

bool output_file::close_until_named() {
  if (!make_durable()) return false;
  if (temporary_name_.empty()) {
    // A name made there could never go again.
    if (directory_keeps_every_name(directory_)) {
      errno = EPERM;
      return false;
    }
    temporary_name_ = name_for_the_while(file_.get(), directory_, temporary_prefix_, removal_);
    if (temporary_name_.empty()) return false;
  }
  // A failed close loses nothing that end_writing() had not reported: the file is whole.
  (void)file_.close();
  return true;
}

naming give_final_name(output_file& output, const std::string& name, bool replace) {
  if (!output.is_open() && output.temporary_name_.empty()) {
    errno = EBADF;
    return naming::failed;
  }
  if (output.temporary_name_.empty()) {
    return name_unnamed(output.get(), output.directory_, output.temporary_prefix_, name, replace);
  }
  const interrupts_held held;
  const naming result = name_temporary(output.temporary_name_, name, replace);
  if (result == naming::named) {
    output.temporary_name_.clear();
    output.removal_.stop();
  }
  return result;
}
