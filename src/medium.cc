#include "medium.h"

#include <algorithm>

#include "platform_config.h"

#if QUARMEL_HAVE_LINUX_MEDIUM
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "file.h"
#endif

namespace {

// Where writing files in parallel gains: memory, solid-state disks, whose queues serve many
// requests at a time, and a virtual machine's disks, whose host's do; there the copy, one
// core's work, is the bound of one stream. A rotating disk seeks between streams, a USB
// stick writes one stream at its own pace, and file systems that do not say what lies
// beneath are left as they are.
bool gains(medium kind) {
  return kind == medium::memory || kind == medium::solid_state || kind == medium::virtual_disk;
}

// Whether a device's sysfs path passes through a virtual machine's bus: virtio (a disk of
// its own, or SCSI over virtio) or Xen's block front end.
bool served_by_a_host(std::string_view device_path) {
  for (std::size_t at = 0; at < device_path.size();) {
    const std::size_t end = std::min(device_path.find('/', at), device_path.size());
    const std::string_view part = device_path.substr(at, end - at);
    if (part.starts_with("virtio") || part.starts_with("vbd-")) return true;
    at = end + 1;
  }
  return false;
}

#if QUARMEL_HAVE_LINUX_MEDIUM
// The first byte of a flag file of the block device `sysfs` names, '0' or '1'; 0 where it
// cannot be read.
char flag_of(const char* sysfs, const char* flag) {
  char path[96];
  std::snprintf(path, sizeof path, "%s%s", sysfs, flag);
  const file_descriptor file(::open(path, O_RDONLY | O_CLOEXEC));
  char value = 0;
  if (!file.is_open() || ::read(file.get(), &value, 1) != 1) return 0;
  return value;
}

// Where the `device` link of the block device `sysfs` names leads; empty where it cannot
// be told.
std::string device_path_of(const char* sysfs) {
  char link[96];
  std::snprintf(link, sizeof link, "%sdevice", sysfs);
  char resolved[PATH_MAX];
  return ::realpath(link, resolved) != nullptr ? std::string(resolved) : std::string();
}

// A block device as sysfs describes it; a partition, as the disk it is part of.
medium medium_of_device(dev_t device) {
  // Without a device of its own, a file system is a network's, FUSE's or one that spans
  // several devices (Btrfs): nothing tells what lies beneath.
  if (major(device) == 0) return medium::unknown;
  char sysfs[64];
  std::snprintf(sysfs, sizeof sysfs, "/sys/dev/block/%u:%u/", major(device), minor(device));
  if (flag_of(sysfs, "partition") != 0) {
    std::snprintf(sysfs, sizeof sysfs, "/sys/dev/block/%u:%u/../", major(device), minor(device));
  }
  const std::string device_path = device_path_of(sysfs);
  return medium_of_block_device({.removable = flag_of(sysfs, "removable"),
                                 .rotational = flag_of(sysfs, "queue/rotational"),
                                 .device_path = device_path});
}

// A block device is the medium itself; a file lies on its file system's.
medium medium_of(const struct stat& status, const struct statfs& file_system) {
  if (S_ISBLK(status.st_mode)) return medium_of_device(status.st_rdev);
  if (file_system.f_type == TMPFS_MAGIC || file_system.f_type == RAMFS_MAGIC) {
    return medium::memory;
  }
  return medium_of_device(status.st_dev);
}
#endif

}  // namespace

medium medium_of_open_file(int fd) {
#if QUARMEL_HAVE_LINUX_MEDIUM
  struct stat status {};
  struct statfs file_system {};
  if (::fstat(fd, &status) != 0 || ::fstatfs(fd, &file_system) != 0) return medium::unknown;
  return medium_of(status, file_system);
#else
  // Elsewhere nothing here tells the media apart.
  (void)fd;
  return medium::unknown;
#endif
}

medium medium_of_directory(const char* path) {
#if QUARMEL_HAVE_LINUX_MEDIUM
  // A path descriptor: a directory that can be searched but not read still tells.
  const file_descriptor directory(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  return directory.is_open() ? medium_of_open_file(directory.get()) : medium::unknown;
#else
  (void)path;
  return medium::unknown;
#endif
}

std::optional<file_system_room> room_of_directory(const char* path) {
#if QUARMEL_HAVE_LINUX_MEDIUM
  const file_descriptor directory(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct statfs file_system {};
  if (!directory.is_open() || ::fstatfs(directory.get(), &file_system) != 0) return std::nullopt;
  const auto unit = static_cast<std::uint64_t>(file_system.f_frsize != 0 ? file_system.f_frsize
                                                                         : file_system.f_bsize);
  const std::uint64_t most_free = std::uint64_t{file_system.f_bfree} * unit;
  // The reserve of ext4 is the privileged's; a quota, if any, shows only as it is met.
  return file_system_room{
      .free = ::geteuid() == 0 ? most_free : std::uint64_t{file_system.f_bavail} * unit,
      .most_free = most_free,
      .block = unit == 0 ? 1 : unit,
      .counts_every_byte =
          file_system.f_type == EXT4_SUPER_MAGIC || file_system.f_type == TMPFS_MAGIC};
#else
  (void)path;
  return std::nullopt;
#endif
}

write_reporting write_reporting_of_open_file(int fd) {
#if QUARMEL_HAVE_LINUX_MEDIUM
  // Only the file systems whose file operations were read: ext4 has no flush at close, and
  // tmpfs and ramfs keep every page in memory.
  struct statfs file_system {};
  if (::fstatfs(fd, &file_system) != 0) return write_reporting::at_close;
  if (file_system.f_type == TMPFS_MAGIC || file_system.f_type == RAMFS_MAGIC) {
    return write_reporting::at_write;
  }
  return file_system.f_type == EXT4_SUPER_MAGIC ? write_reporting::at_sync
                                                : write_reporting::at_close;
#else
  (void)fd;
  return write_reporting::at_close;
#endif
}

unsigned cores_at_hand() {
#if QUARMEL_HAVE_LINUX_MEDIUM
  return std::thread::hardware_concurrency();
#else
  // Where the media are not told apart, the cores do not count either.
  return 0;
#endif
}

medium medium_of_block_device(const block_device_facts& facts) {
  if (facts.removable == '1') return medium::removable;
  if (facts.removable != '0') return medium::unknown;
  if (facts.rotational == '0') return medium::solid_state;
  // A host's disk says it rotates, or nothing, whatever it is.
  if (served_by_a_host(facts.device_path)) return medium::virtual_disk;
  return facts.rotational == '1' ? medium::rotating : medium::unknown;
}

bool may_write_in_parallel(const split_facts& facts) {
  return facts.cores >= 2 && facts.piece_count >= 2 && facts.piece_size >= smallest_parallel_piece;
}

unsigned streams_for(const split_facts& facts) {
  if (!may_write_in_parallel(facts) || !gains(facts.source) || !gains(facts.pieces)) return 1;
  // A round of pieces takes as long as one piece while every stream has a core, and longer
  // in proportion while more streams share them. Of the counts up to twice the cores, the
  // fewest streams whose rounds take no more than 1/20 longer in all than the best.
  const std::uint64_t cores = facts.cores;
  const std::uint64_t pieces = facts.piece_count;
  const bool on_a_host =
      facts.source == medium::virtual_disk || facts.pieces == medium::virtual_disk;
  const std::uint64_t most =
      std::min(pieces, on_a_host ? std::uint64_t{most_streams_on_a_virtual_disk} : 2 * cores);
  const auto time_with = [&](std::uint64_t streams) {
    return (pieces + streams - 1) / streams * std::max(cores, streams);
  };
  std::uint64_t least = time_with(1);
  for (std::uint64_t streams = 2; streams <= most; ++streams) {
    least = std::min(least, time_with(streams));
  }
  std::uint64_t streams = 1;
  while (time_with(streams) * 20 > least * 21) ++streams;
  return static_cast<unsigned>(streams);
}
