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
/// Whether the file system beneath the open file `fd` has no copy of its own, so that the
/// kernel's copy between its files moves the pages through a pipe (ext4, tmpfs); false
/// where it clones or copies on its server (XFS, Btrfs, NFS), and where nothing tells.
bool copies_only_through_pages(int fd);
