// Stands in for macOS's <fcntl.h> where it differs in what the programs use: the system's
// own, and the request that has the drive write out its cache, with macOS's number, which
// Linux's fcntl refuses (EINVAL).
#pragma once

#include_next <fcntl.h>

#define F_FULLFSYNC 51
