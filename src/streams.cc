#include "streams.h"

#include <algorithm>

namespace {

// Where writing several files at once gains: memory, and solid-state disks, whose queues
// serve many requests at a time. A rotating disk seeks between them, a USB stick writes
// one stream at its own pace, and file systems that do not say what lies beneath are left
// as they are.
bool gains(medium kind) {
  return kind == medium::memory || kind == medium::solid_state;
}

}  // namespace

bool may_go_wide(const split_facts& facts) {
  return facts.cores >= 2 && facts.piece_count >= 2 && facts.piece_size >= smallest_wide_piece;
}

unsigned streams_for(const split_facts& facts) {
  if (!may_go_wide(facts) || !gains(facts.source) || !gains(facts.pieces)) return 1;
  const std::uint64_t streams =
      std::min<std::uint64_t>({facts.cores, most_streams, facts.piece_count});
  return static_cast<unsigned>(streams);
}
