// How both operations word what went wrong.
#pragma once

#include <cstddef>
#include <cstdint>

/// Reports the last system error in perror form, after what standard output still holds.
void report_system_error(const char* text);

/// The count the messages give for the last read of a piece that ended after `copied`
/// bytes: they count as if every read asked for 131072 bytes.
std::size_t last_read_count(std::uint64_t copied);
