/*
 * Mounts a tmpfs for the lifetime of the object, or keeps the reason when the tools are missing or
 * the mount fails.
 */
#include "support/memory_file_system.h"

#include "support/run.h"

namespace fs = std::filesystem;

memory_file_system::memory_file_system() {
  const std::optional<fs::path> mount = find_program("mount");
  umount_ = find_program("umount");
  if (!mount || !umount_) {
    why_not_ = "mount or umount is not on the PATH";
    return;
  }
  fs::create_directory(root_);
  const run_result mounted =
      run(mount->string(), {"-t", "tmpfs", "-o", "size=1M", "quarmel-test", root_.string()});
  if (mounted.status != 0) {
    why_not_ = "no tmpfs could be mounted (root is needed): " + mounted.err;
    return;
  }
  mounted_ = true;
}

memory_file_system::~memory_file_system() {
  // Runs before the members are destroyed, so the unmount precedes the end of scratch_.
  if (mounted_) run(umount_->string(), {root_.string()});
}
