// What both operations print and how they word what went wrong: standard output written
// out before anything else reaches the screen, its first failure kept for the end of the
// run, and the reports of errors and short pieces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/// Writes out what standard output holds; a failure stays in the stream's error state.
void flush_standard_output();

/// Why writing standard output first failed in flush_standard_output(), 0 if it never did:
/// the error number itself has moved on by the time the failure is reported.
int first_standard_output_error();

/// `name` as a message on standard output shows it: where that is a terminal, with its
/// control characters as marks (shown_on_terminal), so that a name cannot act on the
/// terminal; elsewhere byte for byte.
std::string name_on_output(std::string_view name);
/// The same for a message on standard error.
std::string name_on_errors(std::string_view name);

/// Reports the last system error in perror form, after what standard output still holds.
void report_system_error(const char* text);

/// Says why a piece came out short: its source ended (`ended`, told as `end_text` and the
/// count of the last read), or reading it failed with `read_error`.
void report_short_piece(const char* end_text, bool ended, int read_error, std::uint64_t copied);

// Hints: what to do next, one line on standard error after a refusal whose message names
// no way on, or what a name given was taken for, each beginning "hint: ".

/// After the refusal to replace the existing `merged_name`: the option that replaces it,
/// where it would.
void hint_replacing(const char* merged_name);

/// After the refusal of a size that makes more than `most_pieces` pieces of a file of
/// `file_size` bytes: the smallest size that makes at most that many, in the units a size
/// is given in.
void hint_size_for_pieces(std::uint64_t file_size, std::uint64_t most_pieces);

/// After a name given to a join that names no first piece: the first piece of that name,
/// where one exists.
void hint_first_piece(const char* given_name);

/// Before a join given `given_name`, which ends as a first piece does but is not the name of
/// `first_piece`, the piece it is read as.
void hint_read_as_set(const char* given_name, const char* first_piece);
