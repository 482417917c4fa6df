// Cutting one file into numbered pieces in the current directory.
#pragma once

#include <cstdint>

/// Cuts `input_name` into pieces of `piece_size` bytes; returns the exit status:
/// 0 when every piece was written whole, 1 on a refusal, a failure or a short piece.
int split_files(const char* input_name, std::uint64_t piece_size);
