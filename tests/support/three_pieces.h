// The pieces many join tests start from: x.001, x.002 and x.003 of 400000 bytes each.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

/// What a join of the three pieces prints first.
extern const std::string summary_of_three;
/// The line quarmex prints for each of the three pieces.
extern const std::string lines_of_three;

/// Writes the three pieces into `dir`, of random bytes of seeds 1, 2 and 3.
void write_three_pieces(const std::filesystem::path& dir);

/// The pieces in `dir` as they are now, each cut at the size given for it, end to end.
std::string pieces_cut_at(const std::filesystem::path& dir, const std::vector<std::size_t>& sizes);
