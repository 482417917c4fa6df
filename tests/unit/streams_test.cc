// When the split writes several pieces at once: the decision from the facts, without the
// system.
#include "streams.h"

#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t mib = 1 << 20;

// The expected count is the smallest of pieces, cores and 8, and drops to 1 when either medium is
// rotating, removable or unknown, or when a piece is under 1 MiB.
TEST(Streams, SeveralOnlyWhereTheMediumGainsThePiecesPayAndThereAreCores) {
  struct row {
    const char* what;
    // In order: the medium read from, the medium written to, the bytes of a piece, the number of
    // pieces and the number of cores. The rows fill it by position, so reordering its members
    // would change their meaning.
    split_facts facts;
    unsigned streams;
  };
  const medium memory = medium::memory;
  const medium solid = medium::solid_state;
  // 32 pieces on 16 cores give 8, 3 pieces on 16 cores give 3, and 32 pieces on 4 cores give 4.
  // Unknown cores are passed as 0 and must still give one stream, not none.
  const row rows[] = {
      {"tmpfs, many pieces, many cores", {memory, memory, 64 * mib, 32, 16}, 8},
      {"tmpfs, as many pieces as cores", {memory, memory, 64 * mib, 8, 8}, 8},
      {"tmpfs, fewer pieces than cores", {memory, memory, 64 * mib, 3, 16}, 3},
      {"tmpfs, fewer cores than pieces", {memory, memory, 64 * mib, 32, 4}, 4},
      {"tmpfs, two cores", {memory, memory, 64 * mib, 32, 2}, 2},
      {"tmpfs, one core", {memory, memory, 64 * mib, 32, 1}, 1},
      {"tmpfs, cores unknown", {memory, memory, 64 * mib, 32, 0}, 1},
      {"tmpfs, the smallest piece that pays", {memory, memory, mib, 2, 16}, 2},
      {"tmpfs, a piece too small to pay", {memory, memory, mib - 1, 32, 16}, 1},
      {"tmpfs, one piece", {memory, memory, 64 * mib, 1, 16}, 1},
      {"solid-state disk", {solid, solid, 256 * mib, 8, 15}, 8},
      {"from a solid-state disk to tmpfs", {solid, memory, 256 * mib, 8, 15}, 8},
      {"from tmpfs to a solid-state disk", {memory, solid, 256 * mib, 8, 15}, 8},
      {"onto a rotating disk", {solid, medium::rotating, 256 * mib, 8, 15}, 1},
      {"from a rotating disk", {medium::rotating, solid, 256 * mib, 8, 15}, 1},
      {"onto a USB stick", {memory, medium::removable, 256 * mib, 8, 15}, 1},
      {"from a USB stick", {medium::removable, memory, 256 * mib, 8, 15}, 1},
      {"onto a network or FUSE file system", {memory, medium::unknown, 256 * mib, 8, 15}, 1},
      {"from a network or FUSE file system", {medium::unknown, solid, 256 * mib, 8, 15}, 1},
      {"a system that tells nothing", {}, 1},
  };
  for (const row& r : rows) {
    // A failed row is reported by its description and the rest still run.
    EXPECT_EQ(streams_for(r.facts), r.streams) << r.what;
  }
}

}  // namespace
