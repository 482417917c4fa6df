// How many pieces a split writes at once: several only where the medium gains from it, the
// pieces are large enough to pay for a thread each and there are cores to run them; one
// stream everywhere else.
#pragma once

#include <cstdint>

/// What the system tells of the medium a file lies on.
enum class medium {
  unknown,      // a network or FUSE file system, one without a device, a system that does not tell
  memory,       // tmpfs and the like
  solid_state,  // a block device that neither rotates nor can be removed
  rotating,     // a block device that rotates, or says it does
  removable,    // a block device that can be removed, such as a USB stick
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
inline constexpr std::uint64_t smallest_wide_piece = std::uint64_t{1} << 20;
/// The most pieces written at once: the gain flattens beyond this on a solid-state disk.
inline constexpr unsigned most_streams = 8;

/// Whether the facts other than the media allow several streams, so that the media are
/// worth asking about.
bool may_go_wide(const split_facts& facts);

/// How many pieces to write at once, at least 1.
unsigned streams_for(const split_facts& facts);
