// Joining a run of numbered pieces back into one file in the current directory.
#pragma once

#include <optional>
#include <string_view>

/// What the name of a run's first piece tells: the stem its pieces share and the number
/// the run starts at.
struct first_piece_name {
  std::string_view stem;
  int number = 1;
};

/// Nothing unless `name` ends like .000 or .001: a full stop four characters from the end
/// and a last character of 0 or 1, which is the first number.
std::optional<first_piece_name> read_first_piece_name(std::string_view name);

/// Joins the run of pieces that starts at `first_piece` (a name ending like .000 or .001);
/// `overwrite` allows an existing merged file to be replaced. Returns the exit status:
/// 0 when every piece was copied whole and the merged file has its name, 1 otherwise.
int merge(const char* first_piece, bool overwrite);
