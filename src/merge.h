// Joining a run of numbered pieces back into one file in the current directory.
#pragma once

/// Joins the run of pieces that starts at `first_piece` (a name ending like .000 or .001);
/// `overwrite` allows an existing merged file to be replaced. Returns the exit status:
/// 0 when every piece was copied whole and the merged file has its name, 1 otherwise.
int merge(const char* first_piece, bool overwrite);
