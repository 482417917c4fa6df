/*
 * Tests the build, the file system and the core count in turn, and returns the first obstacle.
 */
#include "support/parallel_split.h"

#include <sys/vfs.h>

#include <thread>

#include "platform_config.h"

std::optional<std::string> why_no_parallel_split_on_shm() {
  constexpr long tmpfs_magic = 0x01021994;
  struct statfs file_system {};
  if (!QUARMEL_HAVE_LINUX_MEDIUM) return "this build cannot tell the medium";
  if (::statfs("/dev/shm", &file_system) != 0 || file_system.f_type != tmpfs_magic) {
    return "/dev/shm is not a tmpfs here";
  }
  // An unknown count is reported as 0 and is refused too.
  if (std::thread::hardware_concurrency() < 2) return "there is one core";
  return std::nullopt;
}
