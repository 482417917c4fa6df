// Where a finished file takes its name: what the system keeps from change there, and
// where a symbolic link under the name leads.
#include "final_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "platform_config.h"
#include "signals.h"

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

}  // namespace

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

namespace {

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

// ---- Following a link to the final place.

namespace {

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
  const ssize_t length =
      ::readlink(path_through_proc(there.get()).c_str(), path.data(), path.size());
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
