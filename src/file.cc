#include "file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "platform_config.h"

#if QUARMEL_HAVE_FLOCK
#include <sys/file.h>
#endif

#if QUARMEL_HAVE_STATFS_TYPE
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#if QUARMEL_HAVE_DIOCGMEDIASIZE || QUARMEL_HAVE_DKIOCGETBLOCKCOUNT
#include <sys/disk.h>
#include <sys/ioctl.h>
#endif

namespace {

file_status status_from(const struct stat& status) {
  return {.regular = S_ISREG(status.st_mode),
          .directory = S_ISDIR(status.st_mode),
          .link = S_ISLNK(status.st_mode),
          .size = status.st_size,
          .size_unknown =
              S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode) || S_ISCHR(status.st_mode),
          // Only holes explain fewer blocks than the size needs. The seeks that find them are
          // not free (tmpfs walks its pages), so a dense file is spared them.
          .may_have_holes = QUARMEL_HAVE_SEEK_DATA && status.st_blocks * 512 < status.st_size,
          .links = static_cast<std::uint64_t>(status.st_nlink),
          .identity = {.device = static_cast<std::uint64_t>(status.st_dev),
                       .index = static_cast<std::uint64_t>(status.st_ino)},
          .permissions = static_cast<std::uint32_t>(status.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO)),
          .owner = static_cast<std::uint32_t>(status.st_uid),
          .group = static_cast<std::uint32_t>(status.st_gid)};
}

struct directory_closer {
  void operator()(DIR* directory) const noexcept { (void)::closedir(directory); }
};

// A disk's size as its driver tells it (FreeBSD, macOS); nothing where the system has no
// such question or the device is no disk.
std::optional<std::int64_t> disk_size(int fd) {
#if QUARMEL_HAVE_DIOCGMEDIASIZE
  off_t size = 0;
  if (::ioctl(fd, DIOCGMEDIASIZE, &size) == 0) return size;
#elif QUARMEL_HAVE_DKIOCGETBLOCKCOUNT
  std::uint64_t blocks = 0;
  std::uint32_t block_size = 0;
  if (::ioctl(fd, DKIOCGETBLOCKCOUNT, &blocks) == 0 &&
      ::ioctl(fd, DKIOCGETBLOCKSIZE, &block_size) == 0) {
    return static_cast<std::int64_t>(blocks * block_size);
  }
#else
  (void)fd;
#endif
  return std::nullopt;
}

}  // namespace

int close_descriptor(int fd) {
  return ::close(fd);
}

bool remove_entry(const char* name) {
  return ::unlink(name) == 0;
}

namespace {

file_descriptor open_for_reading_at(int directory, const char* name, file_status& status) {
  // Opening a FIFO without O_NONBLOCK waits for a writer, perhaps for ever. A regular file
  // never waits for its data, so the flag is cleared only where it can change a read.
  // A terminal under the name never becomes the controlling one.
  file_descriptor fd(::openat(directory, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.is_open()) return fd;
  const std::optional<file_status> opened = status_of_open_file(fd.get());
  if (!opened) return {};
  if (!opened->regular) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
  }
#if QUARMEL_HAVE_POSIX_FADVISE
  // Read-ahead advice only speeds things up; a file system that ignores it loses nothing,
  // and a file that the first read-ahead takes whole gains nothing from it.
  constexpr std::int64_t first_read_ahead = 131072;
  if (!opened->regular || opened->size > first_read_ahead) {
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  }
#endif
  status = *opened;
  return fd;
}

std::optional<file_status> status_at(int directory, const char* name, int flags) {
  struct stat status {};
  if (::fstatat(directory, name, &status, flags) != 0) return std::nullopt;
  return status_from(status);
}

}  // namespace

file_descriptor open_for_reading(const char* name, file_status& status) {
  return open_for_reading_at(AT_FDCWD, name, status);
}

file_descriptor open_for_writing(const char* name) {
  return file_descriptor(::open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
}

file_descriptor create_new_file(const char* name) {
  return file_descriptor(::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
}

bool may_make_or_replace(const char* name) {
  struct stat status {};
  if (::stat(name, &status) != 0) return errno == ENOENT;
  if (S_ISDIR(status.st_mode)) {
    errno = EISDIR;
    return false;
  }
  // As the user the open would act for, not the one who started the program.
  return ::faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) == 0;
}

namespace {

// Whether pathconf's answer of `bits` for `directory` is only a guess: glibc answers 32
// for FAT and alike, and for every file system it does not know (tmpfs, overlayfs, NFS,
// FUSE, exFAT...), so its 32 is believed only where the file system's type tells that it
// keeps a file's size in 32 bits. Without the type, no refusal rests on a guess.
bool size_limit_is_a_guess(const char* directory, long bits) {
#ifdef __GLIBC__
  if (bits != 32) return false;
#if QUARMEL_HAVE_STATFS_TYPE
  struct statfs file_system {};
  if (::statfs(directory, &file_system) != 0) return true;
  return file_system.f_type != MSDOS_SUPER_MAGIC && file_system.f_type != JFFS2_SUPER_MAGIC;
#else
  (void)directory;
  return true;
#endif
#else
  (void)directory;
  (void)bits;
  return false;
#endif
}

}  // namespace

std::optional<std::uint64_t> largest_file_in(const char* directory) {
  errno = 0;
  const long bits = ::pathconf(directory, _PC_FILESIZEBITS);
  if (bits <= 0 || bits >= 64 || size_limit_is_a_guess(directory, bits)) return std::nullopt;
  return (std::uint64_t{1} << bits) - 1;
}

bool is_a_terminal(int fd) {
  return ::isatty(fd) == 1;
}

bool fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lower descriptors are open by now, so this one is the lowest free.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) return false;
    if (opened != fd) {
      (void)::close(opened);
      errno = EBADF;
      return false;
    }
  }
  return true;
}

std::optional<file_status> status_of_open_file(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  file_status known = status_from(status);
  // A device has no size in its status: a disk's driver or the device's end tells it. A
  // character device that cannot seek, such as a terminal, has none to tell.
  if (S_ISBLK(status.st_mode) || S_ISCHR(status.st_mode)) {
    if (const std::optional<std::int64_t> size = disk_size(fd)) {
      known.size = *size;
      known.size_unknown = false;
      return known;
    }
    // The position goes back where it was: a device opened as a piece is written there.
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    const off_t end = at < 0 ? at : ::lseek(fd, 0, SEEK_END);
    if (end >= 0 && ::lseek(fd, at, SEEK_SET) == at) {
      known.size = end;
      // A character device that ends at once, such as /dev/zero, tells nothing of what it
      // gives; one with an end is measured as a disk is.
      known.size_unknown = known.size_unknown && end == 0;
    } else if (S_ISBLK(status.st_mode)) {
      return std::nullopt;
    }
  }
  return known;
}

std::int64_t end_of_open_file(int fd) {
  return ::lseek(fd, 0, SEEK_END);
}

std::optional<file_identity> identity_of_open_file(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return status_from(status).identity;
}

std::optional<file_status> status_of_name(const char* name) {
  return status_at(AT_FDCWD, name, 0);
}

std::optional<file_status> status_of_entry(const char* name) {
  return status_at(AT_FDCWD, name, AT_SYMLINK_NOFOLLOW);
}

entry_directory::entry_directory(std::string_view path) {
  const std::size_t last = path.rfind('/');
  // An entry of the current directory is found from it already.
  if (last == std::string_view::npos) return;
#ifdef O_PATH
  // Finding names needs only the right to search the directory, not to read it.
  constexpr int access = O_PATH;
#else
  constexpr int access = O_RDONLY;
#endif
  descriptor_ =
      file_descriptor(::open(directory_of(path).c_str(), access | O_DIRECTORY | O_CLOEXEC));
  // Where it cannot be held, each name is found by its path, as it would be without it.
  if (descriptor_.is_open()) name_start_ = last + 1;
}

int entry_directory::descriptor() const {
  return descriptor_.is_open() ? descriptor_.get() : AT_FDCWD;
}

std::optional<file_status> status_of_entry(const entry_directory& directory,
                                           const std::string& path) {
  return status_at(directory.descriptor(), path.c_str() + directory.name_start(),
                   AT_SYMLINK_NOFOLLOW);
}

std::optional<file_status> status_of_name(const entry_directory& directory,
                                          const std::string& path) {
  return status_at(directory.descriptor(), path.c_str() + directory.name_start(), 0);
}

file_descriptor open_for_reading(const entry_directory& directory, const std::string& path,
                                 file_status& status) {
  return open_for_reading_at(directory.descriptor(), path.c_str() + directory.name_start(), status);
}

std::int64_t raise_open_file_limit(std::int64_t wanted) {
  constexpr auto unlimited = std::numeric_limits<std::int64_t>::max();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return unlimited;
  const auto needed = static_cast<rlim_t>(std::max<std::int64_t>(wanted, 0));
  if (limit.rlim_cur < needed) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::int64_t>(std::min<rlim_t>(limit.rlim_cur, unlimited));
}

void begin_writing_out(int fd, std::int64_t offset, std::int64_t length) {
#if QUARMEL_HAVE_SYNC_FILE_RANGE
  const int begun = ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
  (void)begun;
#else
  (void)fd;
  (void)offset;
  (void)length;
#endif
}

void wait_for_writing_out(int fd, std::int64_t offset, std::int64_t length) {
#if QUARMEL_HAVE_SYNC_FILE_RANGE
  // Waits for what is being written out, writes what is still only in memory, then waits
  // for that too.
  const int written = ::sync_file_range(
      fd, offset, length,
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  (void)written;
#else
  // A whole sync would wait for all that was written, not for one stretch: the kernel's
  // own limits on what is not yet written out bound it there.
  (void)fd;
  (void)offset;
  (void)length;
#endif
}

std::string directory_of(std::string_view path) {
  const std::size_t last = path.rfind('/');
  return last == std::string_view::npos ? "." : std::string(path.substr(0, last + 1));
}

std::string path_through_proc(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

bool rename_entry(const char* from, const char* to) {
  return ::rename(from, to) == 0;
}

namespace {

file_descriptor open_directory(const std::string& directory) {
  return file_descriptor(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The sync of a directory's descriptor; a file system that keeps nothing to write out
// refuses it (EINVAL).
bool sync_open_directory(int fd) {
  return sync_to_medium(fd) == 0 || errno == EINVAL;
}

}  // namespace

bool sync_directory(const std::string& directory) {
  const file_descriptor opened = open_directory(directory);
  return opened.is_open() && sync_open_directory(opened.get());
}

directory_lock::directory_lock(std::string_view path, kind how)
    : directory_(directory_of(path)), opened_(open_directory(directory_)) {
#if QUARMEL_HAVE_FLOCK
  if (!opened_.is_open()) return;
  int locked;
  do {
    locked = ::flock(opened_.get(), how == kind::shared ? LOCK_SH : LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  // A file system without locks (NFS without its lock service, say) holds none, and the
  // naming goes on as without them.
  (void)locked;
#else
  (void)how;
#endif
}

bool directory_lock::sync() const {
  return opened_.is_open() ? sync_open_directory(opened_.get()) : sync_directory(directory_);
}

int sync_to_medium(int fd) {
#if QUARMEL_HAVE_F_FULLFSYNC
  // A plain sync leaves the data in the drive's cache there (macOS). A file system that
  // cannot have its drive flushed refuses the call, and gets the plain sync.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  if (errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOTTY) return -1;
#endif
#if QUARMEL_HAVE_FDATASYNC
  return ::fdatasync(fd);
#else
  return ::fsync(fd);
#endif
}

void make_room_for_descriptors(int open_fd, std::int64_t count) {
  if (count <= 0 || count > std::numeric_limits<int>::max()) return;
  const file_descriptor top(::fcntl(open_fd, F_DUPFD_CLOEXEC, static_cast<int>(count - 1)));
}

bool list_directory_of(std::string_view path, std::size_t most,
                       const std::function<void(std::string_view, bool)>& visit) {
  const std::unique_ptr<DIR, directory_closer> directory(::opendir(directory_of(path).c_str()));
  if (!directory) return false;
  for (std::size_t count = 0;; ++count) {
    errno = 0;
    const dirent* entry = ::readdir(directory.get());
    if (entry == nullptr) return errno == 0;
    if (count == most) return false;
#if QUARMEL_HAVE_D_TYPE
    visit(entry->d_name, entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN);
#else
    visit(entry->d_name, false);
#endif
  }
}

std::int64_t read_at(int fd, char* buffer, std::size_t size, std::int64_t offset) {
  ssize_t got;
  do {
    got = ::pread(fd, buffer, size, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got;
}

bool set_file_size(int fd, std::int64_t size) {
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

bool may_have_holes(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && status_from(status).may_have_holes;
}

std::optional<data_range> next_data_range(int fd, std::int64_t offset) {
#if QUARMEL_HAVE_SEEK_DATA
  const off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  if (data < 0) {
    struct stat status {};
    if (errno != ENXIO || ::fstat(fd, &status) != 0) return std::nullopt;
    // No data after the offset: the rest of the file is a hole.
    const std::int64_t end = std::max<std::int64_t>(offset, status.st_size);
    return data_range{end, end};
  }
  const off_t hole = ::lseek(fd, data, SEEK_HOLE);
  // A file that shrank between the two questions may have no hole after its data: the copy
  // then finds its end.
  return data_range{data, hole > data ? hole : no_hole};
#else
  (void)fd;
  return data_range{offset, no_hole};
#endif
}

bool prepare_for_holes(int fd) {
  // A pipe or a device gets the zeros written.
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

bool skip_ahead(int fd, std::int64_t length) {
  return ::lseek(fd, static_cast<off_t>(length), SEEK_CUR) >= 0;
}

bool end_at_position(int fd) {
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  return end >= 0 && set_file_size(fd, end);
}

std::string_view system_path_separators() {
  return "/";
}

std::size_t drive_prefix_length(std::string_view /*path*/) {
  return 0;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}
