// The files both operations make, laid out by the questions each one answers in turn: what
// the system keeps from change, how a file is made without a name (or under a hidden one),
// how it is named, where a link under its name leads, and what a replaced file gives it.
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "fresh_name.h"
#include "platform_config.h"

// What a link leads to is named from the file an open of it finds, through /proc, where
// there is one; elsewhere the link is followed one step at a time.
#define QUARMEL_FOLLOWS_THROUGH_PROC (QUARMEL_HAVE_O_PATH && QUARMEL_HAVE_PROC_SELF_FD)
#if !QUARMEL_FOLLOWS_THROUGH_PROC
#include "link_target.h"
#endif

#if QUARMEL_HAVE_FS_FLAGS
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#if QUARMEL_HAVE_XATTR
#include <sys/xattr.h>
#endif

// ---- What the system keeps from change.

namespace {

#if QUARMEL_HAVE_FS_FLAGS
// The request as this C library's ioctl takes it: unsigned long in glibc, int in musl, into
// which FS_IOC_GETFLAGS goes with its bits as they are.
template <typename Result, typename Request>
Request request_type_of(Result (*)(int, Request, ...));
using ioctl_request = decltype(request_type_of(&::ioctl));

// Whether the file or directory `name`, never followed, carries one of `flags`; false
// where that cannot be told.
bool has_flags(const char* name, int open_flags, int flags) {
  const file_descriptor opened(
      ::open(name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | open_flags));
  int have = 0;
  return opened.is_open() &&
         ::ioctl(opened.get(), static_cast<ioctl_request>(FS_IOC_GETFLAGS), &have) == 0 &&
         (have & flags) != 0;
}
#endif

#if QUARMEL_HAVE_ST_FLAGS
// Whether the file or directory `name`, never followed, carries one of `flags` in its
// status (the BSDs, macOS); false where that cannot be told.
bool has_status_flags(const char* name, unsigned long flags) {
  struct stat status {};
  return ::lstat(name, &status) == 0 && (status.st_flags & flags) != 0;
}
#endif

// In an append-only directory a name, once made, can be neither renamed nor removed.
bool directory_keeps_every_name(const std::string& directory) {
#if QUARMEL_HAVE_FS_FLAGS
  return has_flags(directory.c_str(), O_DIRECTORY, FS_APPEND_FL);
#elif QUARMEL_HAVE_ST_FLAGS
  return has_status_flags(directory.c_str(), UF_APPEND | SF_APPEND);
#else
  (void)directory;
  return false;
#endif
}

// A file flagged immutable or append-only can be neither replaced nor removed.
bool file_keeps_its_content(const std::string& name) {
#if QUARMEL_HAVE_FS_FLAGS
  return has_flags(name.c_str(), 0, FS_IMMUTABLE_FL | FS_APPEND_FL);
#elif QUARMEL_HAVE_ST_FLAGS
  return has_status_flags(name.c_str(), UF_IMMUTABLE | SF_IMMUTABLE | UF_APPEND | SF_APPEND);
#else
  (void)name;
  return false;
#endif
}

// In a sticky directory only the owner of an entry, the owner of the directory and a
// privileged user may replace the entry.
bool sticky_directory_forbids(const std::string& directory, const file_status& entry) {
#if QUARMEL_HAVE_S_ISVTX
  struct stat status {};
  if (::stat(directory.c_str(), &status) != 0 || (status.st_mode & S_ISVTX) == 0) return false;
  const uid_t user = ::geteuid();
  return user != 0 && user != status.st_uid && user != entry.owner;
#else
  (void)directory;
  (void)entry;
  return false;
#endif
}

#if defined(__linux__) && QUARMEL_HAVE_S_ISVTX
// How far the kernel protects files in sticky directories from an open that would create
// them (fs.protected_regular): 0 not at all, 1 in those writable by all, 2 also in those
// writable by their group.
int protected_regular_level() {
  std::FILE* setting = std::fopen("/proc/sys/fs/protected_regular", "re");
  if (setting == nullptr) return 0;
  int level = 0;
  if (std::fscanf(setting, "%d", &level) != 1) level = 0;
  (void)std::fclose(setting);
  return level;
}
#endif

// Where the kernel would refuse even a privileged caller's open for writing of another
// user's file in a shared sticky directory, so that no one plants a file there for another
// to fill, renaming over that file would fill it just the same: it is refused as the open
// is.
bool kernel_protects_from_caller(const std::string& directory, const file_status& entry) {
#if defined(__linux__) && QUARMEL_HAVE_S_ISVTX
  struct stat status {};
  if (!entry.regular || ::stat(directory.c_str(), &status) != 0 ||
      (status.st_mode & S_ISVTX) == 0 || entry.owner == status.st_uid ||
      entry.owner == ::geteuid()) {
    return false;
  }
  const int level = protected_regular_level();
  return (level >= 1 && (status.st_mode & S_IWOTH) != 0) ||
         (level >= 2 && (status.st_mode & S_IWGRP) != 0);
#else
  (void)directory;
  (void)entry;
  return false;
#endif
}

// Whether the system lets the entry `name` in `directory` be replaced, as far as it can
// be told; EACCES or EPERM when it does not.
bool may_replace(const std::string& name, const file_status& entry, const std::string& directory) {
  if (kernel_protects_from_caller(directory, entry)) {
    errno = EACCES;
    return false;
  }
  if (directory_keeps_every_name(directory) || sticky_directory_forbids(directory, entry) ||
      (entry.regular && file_keeps_its_content(name))) {
    errno = EPERM;
    return false;
  }
  return true;
}

}  // namespace

bool may_be_replaced(const std::string& name, const std::string& directory) {
  const std::optional<file_status> entry = status_of_entry(name.c_str());
  if (!entry) return errno == ENOENT;
  if (entry->directory) {
    errno = EISDIR;
    return false;
  }
  return may_replace(name, *entry, directory);
}

// ---- Making a file unnamed, or under a hidden name where it cannot be.

namespace {

#if QUARMEL_HAVE_O_TMPFILE || QUARMEL_FOLLOWS_THROUGH_PROC
std::string descriptor_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}
#endif

#if QUARMEL_HAVE_O_TMPFILE
// Linking the descriptor itself takes one lookup fewer; where the system lets only the
// privileged do it (ENOENT), linking through /proc needs no privilege.
int link_descriptor(int fd, const char* name) {
#ifdef AT_EMPTY_PATH
  if (::linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM) return -1;
#endif
  return ::linkat(AT_FDCWD, descriptor_path(fd).c_str(), AT_FDCWD, name, AT_SYMLINK_FOLLOW);
}

// Whether /proc leads to the file open on `fd`, as an unnamed file needs to get a name.
bool reachable_through_proc(int fd) {
  const std::optional<file_identity> opened = identity_of_open_file(fd);
  const std::optional<file_status> through_proc = status_of_name(descriptor_path(fd).c_str());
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

int output_file::finish() {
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
  // A file set aside was made durable before its descriptor went. A file system that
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

bool output_file::set_aside() {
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
  // A failed close loses nothing that finish() had not reported: the file is whole.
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

// ---- Following a link to the final place.

namespace {

// The directory that holds the file `path` names.
std::string directory_of(const std::string& path) {
  const std::size_t last = path.rfind('/');
  if (last == std::string::npos) return ".";
  return last == 0 ? "/" : path.substr(0, last);
}

#if QUARMEL_FOLLOWS_THROUGH_PROC

// What a symbolic link leads to: its name without links, and its status.
struct followed {
  std::string path;
  file_status status;
};

// Follows the symbolic link `name` as an open does, so the system's protections of links
// in shared directories hold, and names what it leads to from what the system opened.
// Nothing on failure, with errno telling why: ENOENT for a link that leads nowhere, and
// for one that led elsewhere by the time it was named.
std::optional<followed> follow(const char* name) {
  // Opened without being read, so a device or a FIFO is not opened itself.
  const file_descriptor there(::open(name, O_PATH | O_CLOEXEC));
  const std::optional<file_identity> opened =
      there.is_open() ? identity_of_open_file(there.get()) : std::nullopt;
  if (!opened) return std::nullopt;
  std::string path(PATH_MAX, '\0');
  const ssize_t length = ::readlink(descriptor_path(there.get()).c_str(), path.data(), path.size());
  if (length < 0 || static_cast<std::size_t>(length) == path.size()) {
    // Without /proc mounted the file cannot be named. A path too long to be told (the
    // current directory deeper than PATH_MAX, say) is told as such.
    if (length >= 0 || errno != ENAMETOOLONG) errno = length < 0 ? EOPNOTSUPP : ENAMETOOLONG;
    return std::nullopt;
  }
  path.resize(static_cast<std::size_t>(length));
  const std::optional<file_status> status = status_of_entry(path.c_str());
  if (!status || status->identity != *opened) {
    errno = ENOENT;
    return std::nullopt;
  }
  return followed{.path = std::move(path), .status = *status};
}

// Behind a symbolic link `name` that leads nowhere: an open that creates, as the join's
// own would, makes the file where it leads and so tells where that is. The file made,
// still empty, goes again at once; the join's file takes its place when whole.
std::optional<final_place> place_made_behind_link(const std::string& name) {
  const interrupts_held held;
  const file_descriptor made(
      ::open(name.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!made.is_open()) return std::nullopt;
  const std::optional<file_status> opened = status_of_open_file(made.get());
  const std::optional<followed> target = follow(name.c_str());
  if (!opened || !target) return std::nullopt;
  if (!opened->regular || target->status.identity != opened->identity) {
    errno = opened->regular ? ENOENT : EINVAL;
    return std::nullopt;
  }
  final_place place{
      .name = target->path, .directory = directory_of(target->path), .replaced = std::nullopt};
  // A file that holds something was there already, made meanwhile: it is replaced.
  if (opened->size != 0) {
    place.replaced = target->status;
  } else if (::unlink(target->path.c_str()) != 0) {
    return std::nullopt;
  }
  return place;
}

// Where the join's own open would find or make the file, behind the symbolic link `name`.
std::optional<final_place> place_behind_link(const std::string& name) {
  const std::optional<followed> target = follow(name.c_str());
  if (!target && errno == ENOENT) return place_made_behind_link(name);
  if (!target) return std::nullopt;
  if (!target->status.regular) {
    errno = target->status.directory ? EISDIR : EINVAL;
    return std::nullopt;
  }
  return final_place{
      .name = target->path, .directory = directory_of(target->path), .replaced = target->status};
}
#else
// Where the file an open finds cannot be named, the name is followed one link at a time.
std::optional<final_place> place_behind_link(const std::string& name) {
  const std::optional<link_target> target = follow_links(name);
  if (!target) return std::nullopt;
  if (target->status && !target->status->regular) {
    errno = target->status->directory ? EISDIR : EINVAL;
    return std::nullopt;
  }
  return final_place{
      .name = target->path, .directory = directory_of(target->path), .replaced = target->status};
}
#endif

}  // namespace

std::optional<final_place> find_final_place(const std::string& merged_name, bool replace) {
  return final_place_of_entry(merged_name, replace && !merged_name.empty()
                                               ? status_of_entry(merged_name.c_str())
                                               : std::nullopt);
}

std::optional<final_place> final_place_of_entry(const std::string& merged_name,
                                                const std::optional<file_status>& entry) {
  if (merged_name.empty()) {
    errno = ENOENT;
    return std::nullopt;
  }
  final_place place{.name = merged_name, .directory = ".", .replaced = std::nullopt};
  if (!entry) return place;
  if (entry->directory) {
    errno = EISDIR;
    return std::nullopt;
  }
  // What is replaced: the file behind a link, or the entry itself (a FIFO, say).
  std::optional<file_status> replaced = entry;
  if (entry->link) {
    std::optional<final_place> behind = place_behind_link(merged_name);
    if (!behind) return std::nullopt;
    place = std::move(*behind);
    replaced = place.replaced;
  } else if (entry->regular) {
    place.replaced = entry;
  }
  if (replaced && !may_replace(place.name, *replaced, place.directory)) return std::nullopt;
  return place;
}

// ---- Carrying attributes over.

namespace {

#if QUARMEL_HAVE_XATTR
constexpr const char* access_acl = "system.posix_acl_access";
// The rights a program file runs with, as set-user-ID gives them: not the new content's.
constexpr const char* file_capabilities = "security.capability";

// Whether a failure to read or set an attribute only means that this user may not, or
// that the file system keeps no such attribute: the attribute is then left out.
bool attribute_left_out(int error) {
  return error == EPERM || error == EACCES || error == ENOTSUP || error == ENODATA;
}

// What `get(buffer, size)` reads, an attribute's value or the list of names, sized by a
// first call with no buffer; nothing on failure, with errno telling why.
template <typename Get>
std::optional<std::string> read_sized(Get&& get) {
  // One that grew between the two calls is asked again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const ssize_t size = get(nullptr, 0);
    if (size < 0) return std::nullopt;
    // A second call with no room would ask for the size again, not read.
    if (size == 0) return std::string();
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t got = get(value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return value;
    }
    if (errno != ERANGE) return std::nullopt;
  }
  return std::nullopt;
}

// Gives the file on `fd` the extended attributes of the file `replaced`, its access ACL
// among them, each one this user may set; false on another failure.
bool take_extended_attributes(int fd, const std::string& replaced) {
  const char* from = replaced.c_str();
  const std::optional<std::string> names = read_sized(
      [from](char* buffer, std::size_t size) { return ::llistxattr(from, buffer, size); });
  if (!names) return attribute_left_out(errno);
  bool has_access_acl = false;
  for (std::size_t at = 0; at < names->size();) {
    const char* name = names->c_str() + at;
    at += std::strlen(name) + 1;
    has_access_acl = has_access_acl || std::strcmp(name, access_acl) == 0;
    if (std::strcmp(name, file_capabilities) == 0) continue;
    const std::optional<std::string> value =
        read_sized([from, name](char* buffer, std::size_t size) {
          return ::lgetxattr(from, name, buffer, size);
        });
    if (!value && !attribute_left_out(errno)) return false;
    if (value && ::fsetxattr(fd, name, value->data(), value->size(), 0) != 0 &&
        !attribute_left_out(errno)) {
      return false;
    }
  }
  // An access ACL that the new file took from the directory's default ACL is not the
  // replaced file's.
  return has_access_acl || ::fremovexattr(fd, access_acl) == 0 || attribute_left_out(errno);
}
#else
bool take_extended_attributes(int /*fd*/, const std::string& /*replaced*/) {
  return true;
}
#endif

}  // namespace

bool take_after_replaced_file(output_file& output, const final_place& place) {
  if (!place.replaced) return true;
  const int fd = output.get();
  const auto owner = static_cast<uid_t>(place.replaced->owner);
  const auto group = static_cast<gid_t>(place.replaced->group);
  // Only a privileged process may give a file away; another may still set a group it is
  // in, and where that fails too the file keeps the group it was created with, which fails
  // nothing. The owner comes first: a change of owner takes away attributes only the old
  // owner's file keeps.
  const bool owner_taken = ::fchown(fd, owner, group) == 0;
  const bool group_taken = owner_taken || ::fchown(fd, static_cast<uid_t>(-1), group) == 0;
  (void)group_taken;  // a plain (void) does not quiet a fortified build
  // The mode comes last, so that the ACL's mask and the group's bits agree as they did.
  return take_extended_attributes(fd, place.name) &&
         ::fchmod(fd, static_cast<mode_t>(place.replaced->permissions)) == 0;
}
