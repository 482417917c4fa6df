// Cutting one file into numbered pieces in the current directory.
#pragma once

#include <cstdint>
#include <string_view>

#include "display.h"

/// Cuts `input_name` into pieces of `piece_size` bytes, named after its base name as cut at
/// `separators`, showing its progress on `display`; returns the exit status: 0 when every
/// piece was written whole, 1 on a refusal, a failure or a short piece. A piece whose
/// writing or closing failed is removed, when it is the split's own file.
int split_files(const char* input_name, std::uint64_t piece_size, std::string_view separators,
                const operation_display& display);
