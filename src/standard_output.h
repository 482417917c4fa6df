// Standard output as both operations share it: written out before anything else reaches
// the screen, and its first failure kept for the end of the run.
#pragma once

/// Writes out what standard output holds; a failure stays in the stream's error state.
void flush_standard_output();

/// Why writing standard output first failed in flush_standard_output(), 0 if it never did:
/// the error number itself has moved on by the time the failure is reported.
int first_standard_output_error();
