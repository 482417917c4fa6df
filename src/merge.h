// Joining a run of numbered pieces back into one file in the current directory.
#pragma once

#include <string_view>

#include "display.h"

/// Joins the run of pieces that starts at `first_piece` (a name ending like .000 or .001)
/// into the file named after its base name as cut at `separators`, showing its progress on
/// `display`; `overwrite` allows an existing merged file to be replaced. Returns the exit
/// status: 0 when every piece was copied whole and the merged file has its name, 1
/// otherwise.
int merge(const char* first_piece, bool overwrite, std::string_view separators,
          const operation_display& display);
