// What a power cut leaves soon after a split or a join ended: a file system on a loop
// device is shut down as a power cut leaves it (what its journal holds kept, data the
// system had not yet written out lost), then mounted again. Needs root, mkfs.ext4, mount
// and xfs_io; unmounted at the end.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/run.h"

namespace fs = std::filesystem;

namespace {

class PowerCut : public testing::Test {
 protected:
  void SetUp() override {
    const std::optional<fs::path> mkfs = find_program("mkfs.ext4");
    mount_ = find_program("mount");
    umount_ = find_program("umount");
    xfs_io_ = find_program("xfs_io");
    if (!mkfs || !mount_ || !umount_ || !xfs_io_) {
      GTEST_SKIP() << "mkfs.ext4, mount, umount or xfs_io is not on the PATH";
    }
    write_file(image_, "");
    fs::resize_file(image_, 64 << 20);
    fs::create_directory(root_);
    const run_result made = run(mkfs->string(), {"-q", "-F", image_.string()});
    if (made.status != 0) GTEST_SKIP() << "no file system could be made: " << made.err;
    if (!mount()) GTEST_SKIP() << "no file system could be mounted (root is needed)";
  }

  void TearDown() override {
    if (mounted_) run(umount_->string(), {root_.string()});
  }

  bool mount() {
    mounted_ = run(mount_->string(), {"-o", "loop", image_.string(), root_.string()}).status == 0;
    return mounted_;
  }

  // Stops the file system where it stands, its journal written out and nothing else, as a
  // power cut would, and mounts it again.
  void cut_power() {
    const run_result shut = run(xfs_io_->string(), {"-x", "-c", "shutdown", root_.string()});
    ASSERT_EQ(shut.status, 0) << shut.err;
    ASSERT_EQ(run(umount_->string(), {root_.string()}).status, 0);
    mounted_ = false;
    ASSERT_TRUE(mount());
  }

  scratch_directory scratch_;
  fs::path image_ = scratch_ / "image";
  fs::path root_ = scratch_ / "root";
  std::optional<fs::path> mount_;
  std::optional<fs::path> umount_;
  std::optional<fs::path> xfs_io_;
  bool mounted_ = false;
};

TEST_F(PowerCut, SoonAfterASplitAndAJoinLeavesWhatTheyNamedWhole) {
  const std::string data = random_bytes(3000000);
  write_file(scratch_ / "f", data);
  fs::create_directory(root_ / "pieces");
  fs::create_directory(root_ / "joined");
  const run_result split =
      run(quarmex, {"-s", (scratch_ / "f").string(), "1M"}, {.directory = root_ / "pieces"});
  ASSERT_EQ(split.status, 0) << split.out << split.err;
  const run_result join = run(quarmex, {"-j", "../pieces/f.001"}, {.directory = root_ / "joined"});
  ASSERT_EQ(join.status, 0) << join.out << join.err;

  cut_power();

  EXPECT_TRUE(same_tree(tree(root_ / "pieces"), {{"f.001", data.substr(0, 1048576)},
                                                 {"f.002", data.substr(1048576, 1048576)},
                                                 {"f.003", data.substr(2097152)}}));
  EXPECT_TRUE(same_tree(tree(root_ / "joined"), {{"f", data}}));
}

}  // namespace
