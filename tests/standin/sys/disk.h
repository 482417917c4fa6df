// Stands in for FreeBSD's <sys/disk.h>: the request for a disk's size, with FreeBSD's
// number, which Linux's drivers refuse.
#pragma once

#include <sys/ioctl.h>
#include <sys/types.h>

#define DIOCGMEDIASIZE _IOR('d', 129, off_t)
