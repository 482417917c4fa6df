// What the system tells of where files lie and what runs them, and how many pieces a split
// writes in parallel from that. The facts: the medium beneath a file or a directory, and the
// cores at hand; only Linux tells them apart, elsewhere every medium is unknown. The
// decision: pieces in parallel only where the medium gains from it, the pieces are
// large enough to pay for a thread each and there are cores to run them; one stream
// everywhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

/// What the system tells of the medium a file lies on.
enum class medium {
  unknown,      // a network or FUSE file system, one without a device, a system that does not tell
  memory,       // tmpfs and the like
  solid_state,  // a block device that neither rotates nor can be removed
  /// A disk a virtual machine's host serves (virtio, Xen): its rotational flag is the
  /// host's default, not what lies beneath, and the host's queues and cache take many
  /// writes at once.
  virtual_disk,
  rotating,   // a block device that rotates, or says it does
  removable,  // a block device that can be removed, such as a USB stick
};

/// What the decision rests on, as the system tells it.
struct split_facts {
  medium source = medium::unknown;
  medium pieces = medium::unknown;
  std::uint64_t piece_size = 0;
  std::uint64_t piece_count = 0;
  unsigned cores = 0;  // 0 where the system does not tell
};

/// The smallest piece that pays for a stream of its own: it takes a millisecond or so to
/// copy in memory, many times what handing it to a thread costs.
inline constexpr std::uint64_t smallest_parallel_piece = std::uint64_t{1} << 20;

/// Whether the facts other than the media allow pieces in parallel, so that the media are
/// worth asking about.
bool may_write_in_parallel(const split_facts& facts);

/// The most pieces written in parallel onto or from a virtual machine's disk: enough for
/// the copies to outrun one core, few enough that the writing out of every stream keeps up.
inline constexpr unsigned most_streams_on_a_virtual_disk = 8;

/// What sysfs tells of a block device: its `removable` and `queue/rotational` flags, each
/// '0', '1' or 0 where it cannot be read, and the path its `device` link leads to, which
/// names the bus it hangs on (such as /sys/devices/pci0000:00/0000:00:02.0/virtio1).
struct block_device_facts {
  char removable = 0;
  char rotational = 0;
  std::string_view device_path;
};

/// The medium those facts describe, from them alone.
medium medium_of_block_device(const block_device_facts& facts);

/// How many pieces to write in parallel, at least 1; from the facts alone, without asking the
/// system. As many as there are cores and pieces, so that the rounds of pieces end soonest:
/// fewer where that evens them out (20 pieces on 8 cores go 10 at a time, not 8, 8 and 4),
/// a few more than the cores where that saves a round (16 pieces on 15 cores go at once).
unsigned streams_for(const split_facts& facts);

// What the system tells.

/// The medium beneath the open file `fd`; for a block device, the device itself.
medium medium_of_open_file(int fd);
/// The medium beneath the directory `path`.
medium medium_of_directory(const char* path);
/// How many threads can run at once; 0 where the system does not tell.
unsigned cores_at_hand();
/// When a write to a file that failed is told, by the file system the file lies on.
enum class write_reporting {
  at_close,  // where nothing tells otherwise: a file system may find it only at the close (NFS,
             // FUSE)
  at_sync,   // ext4: a close tells nothing; the file's sync tells it
  at_write,  // tmpfs and ramfs: the write itself fails, and there is nothing to sync
};

/// When the file system beneath the open file `fd` tells of a write that failed.
write_reporting write_reporting_of_open_file(int fd);

/// What the file system beneath a directory tells of its room.
struct file_system_room {
  std::uint64_t free = 0;       // bytes this process may still take, as far as it can tell
  std::uint64_t most_free = 0;  // bytes free at all, the reserve of the privileged included
  std::uint64_t block = 1;      // its unit of room
  /// Every byte written takes room: it neither clones, shares nor compresses (ext4, tmpfs).
  bool counts_every_byte = false;
};
/// The room of the file system beneath the directory `path`; nothing where the system
/// does not tell.
std::optional<file_system_room> room_of_directory(const char* path);
