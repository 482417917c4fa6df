#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fresh_name.h"
#include "platform_config.h"

#if QUARMEL_HAVE_O_TMPFILE
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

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

// Where there are no unnamed files: a fresh temporary name, watched from the moment it
// exists. Mode 0666 as above.
file_descriptor create_named(std::string& name, removal_on_interrupt& removal) {
  const interrupts_held held;
  file_descriptor file;
  name = make_under_fresh_name([&](const std::string& candidate) {
    file =
        file_descriptor(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    return file.is_open();
  });
  if (file.is_open()) removal.watch(name.c_str());
  return file;
}

#if QUARMEL_HAVE_O_TMPFILE
// ---- Unnamed files, named through /proc (Linux).

std::string descriptor_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// Linking through /proc needs no privilege, unlike linking the descriptor itself.
int link_descriptor(int fd, const char* name) {
  return ::linkat(AT_FDCWD, descriptor_path(fd).c_str(), AT_FDCWD, name, AT_SYMLINK_FOLLOW);
}

// Whether /proc leads to the file open on `fd`, as an unnamed file needs to get a name.
bool reachable_through_proc(int fd) {
  struct stat opened {};
  struct stat through_proc {};
  return ::fstat(fd, &opened) == 0 && ::stat(descriptor_path(fd).c_str(), &through_proc) == 0 &&
         opened.st_dev == through_proc.st_dev && opened.st_ino == through_proc.st_ino;
}

// Mode 0666: the umask or the directory's default ACL shape it as any new file. Where
// open() refuses (EOPNOTSUPP, EISDIR, EINVAL), the file system has no unnamed files.
file_descriptor create_unnamed() {
  file_descriptor file(::open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (!file.is_open() && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return file;
  if (file.is_open() && reachable_through_proc(file.get())) return file;
  errno = EOPNOTSUPP;
  return {};
}

// The request as this C library's ioctl takes it: unsigned long in glibc, int in musl, into
// which FS_IOC_GETFLAGS goes with its bits as they are.
template <typename Result, typename Request>
Request request_type_of(Result (*)(int, Request, ...));
using ioctl_request = decltype(request_type_of(&::ioctl));

// In an append-only directory a name, once made, can be neither renamed nor removed.
bool directory_keeps_every_name() {
  const file_descriptor directory(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int flags = 0;
  return directory.is_open() &&
         ::ioctl(directory.get(), static_cast<ioctl_request>(FS_IOC_GETFLAGS), &flags) == 0 &&
         (flags & FS_APPEND_FL) != 0;
}

// Replacing renames, and renaming needs a name to rename from: the unnamed file has one
// only while the signals that would leave it behind are held back.
naming replace_with_unnamed(int fd, const std::string& name) {
  if (directory_keeps_every_name()) {
    errno = EPERM;
    return naming::failed;
  }
  const interrupts_held held;
  const std::string temporary = make_under_fresh_name(
      [&](const std::string& candidate) { return link_descriptor(fd, candidate.c_str()) == 0; });
  if (temporary.empty()) return naming::failed;
  if (::rename(temporary.c_str(), name.c_str()) == 0) return naming::named;
  const int error = errno;
  (void)::unlink(temporary.c_str());
  errno = error;
  return naming::failed;
}

naming name_unnamed(int fd, const std::string& name, bool replace) {
  if (link_descriptor(fd, name.c_str()) == 0) return naming::named;
  if (errno != EEXIST) return naming::failed;
  return replace ? replace_with_unnamed(fd, name) : naming::name_taken;
}
#else
// Without unnamed files every join writes under a temporary name.
file_descriptor create_unnamed() {
  errno = EOPNOTSUPP;
  return {};
}

naming name_unnamed(int /*fd*/, const std::string& /*name*/, bool /*replace*/) {
  errno = EBADF;
  return naming::failed;
}
#endif

// Claims `name` with an empty placeholder, which only a free name allows, and renames the
// finished file over it: a no-replace naming for file systems that have no other.
naming claim_and_rename(const std::string& temporary, const std::string& name) {
  file_descriptor placeholder(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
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

output_file::output_file() : file_(create_unnamed()) {
  if (file_.is_open() || errno != EOPNOTSUPP) return;
  file_ = create_named(temporary_name_, removal_);
}

output_file::~output_file() {
  if (!temporary_name_.empty()) (void)::unlink(temporary_name_.c_str());
  removal_.stop();
}

int output_file::finish() {
  // Each close of a descriptor of the file flushes it and reports what failed, so closing
  // a second one tells what closing the file would; the first stays, since an unnamed file
  // gets its name through an open descriptor.
  file_descriptor second(::fcntl(file_.get(), F_DUPFD_CLOEXEC, 3));
  return second.is_open() ? second.close() : -1;
}

bool take_owner_and_mode(output_file& output, const file_status& replaced) {
  const int fd = output.get();
  const auto owner = static_cast<uid_t>(replaced.owner);
  const auto group = static_cast<gid_t>(replaced.group);
  // Only a privileged process may give a file away; another may still set a group it is
  // in, and where that fails too the file keeps the group it was created with.
  if (::fchown(fd, owner, group) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), group);
  return ::fchmod(fd, static_cast<mode_t>(replaced.permissions)) == 0;
}

naming give_final_name(output_file& output, const std::string& name, bool replace) {
  if (!output.is_open()) {
    errno = EBADF;
    return naming::failed;
  }
  if (output.temporary_name_.empty()) return name_unnamed(output.get(), name, replace);
  const interrupts_held held;
  const naming result = name_temporary(output.temporary_name_, name, replace);
  if (result == naming::named) {
    output.temporary_name_.clear();
    output.removal_.stop();
  }
  return result;
}
