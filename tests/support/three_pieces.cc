/*
 * Writes the three seeded pieces and holds the text and bytes a join of them is compared with.
 */
#include "support/three_pieces.h"

#include "support/files.h"

namespace fs = std::filesystem;

// The total is 3 times 400000, so it changes together with the sizes in write_three_pieces.
const std::string summary_of_three =
    "Creating merged file `x`.\nComplete size: 1200000 in 3 files.\n";
const std::string lines_of_three =
    "Processing file `x.001'...\nProcessing file `x.002'...\nProcessing file `x.003'...\n";

void write_three_pieces(const fs::path& dir) {
  write_file(dir / "x.001", random_bytes(400000, 1));
  write_file(dir / "x.002", random_bytes(400000, 2));
  write_file(dir / "x.003", random_bytes(400000, 3));
}

std::string pieces_cut_at(const fs::path& dir, const std::vector<std::size_t>& sizes) {
  // substr stops at a piece's end, so a size of 500000 takes all 400000 bytes; sizes needs three
  // entries.
  return read_file(dir / "x.001").substr(0, sizes[0]) +
         read_file(dir / "x.002").substr(0, sizes[1]) +
         read_file(dir / "x.003").substr(0, sizes[2]);
}
