// Where the tests can make the split write pieces in parallel: on /dev/shm, with
// pieces of 1 MiB or more, as the system's own facts decide.
#pragma once

#include <optional>
#include <string>

/// Why a split on /dev/shm into pieces of 1 MiB or more cannot write pieces in parallel here:
/// /dev/shm is no tmpfs, there is one core, or the build cannot tell; nothing when it can.
std::optional<std::string> why_no_parallel_split_on_shm();
