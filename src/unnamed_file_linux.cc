// Unnamed files on Linux: made with O_TMPFILE, and named by linking their descriptor,
// itself or through /proc, once the directory has shown that such a file can be named.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "final_place.h"
#include "fresh_name.h"
#include "unnamed_file.h"

namespace {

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
// says so; EOPNOTSUPP and ENOTSUP, one number on Linux, both as the manuals name them.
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

}  // namespace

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

naming name_unnamed(int fd, const std::string& directory, const char* prefix,
                    const std::string& name, bool replace) {
  if (link_descriptor(fd, name.c_str()) == 0) return naming::named;
  if (errno != EEXIST) return naming::failed;
  return replace ? replace_with_unnamed(fd, directory, prefix, name) : naming::name_taken;
}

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
