// What the system tells of where files lie and what runs them: the medium beneath a file
// or a directory, and the cores at hand. Only Linux tells them apart; elsewhere every
// medium is unknown, so that the split writes one piece at a time.
#pragma once

#include "streams.h"

/// The medium beneath the open file `fd`; for a block device, the device itself.
medium medium_of_open_file(int fd);
/// The medium beneath the directory `path`.
medium medium_of_directory(const char* path);
/// How many threads can run at once; 0 where the system does not tell.
unsigned cores_at_hand();
