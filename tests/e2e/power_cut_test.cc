// What a power cut leaves right after a split or a join ended: a file system on a loop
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

  // Stops the file system where it stands, as a power cut would: what its log had not yet
  // written out is lost. Then mounts it again.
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

// Right after a split, a join and a -J end with status 0, the power is cut before the
// file system's log is written out: what they named is there, whole.
TEST_F(PowerCut, RightAfterASplitAndAJoinLeavesWhatTheyNamedWhole) {
  const std::string data = random_bytes(3000000);
  const std::string old_data = random_bytes(5000000, 2);
  write_file(scratch_ / "f", data);
  fs::create_directory(scratch_ / "old");
  write_file(scratch_ / "old/f", old_data);
  for (const char* directory : {"pieces", "joined", "replaced"}) {
    fs::create_directories(root_ / directory);
  }
  // An earlier set of five pieces, two of which go, and a file -J replaces, on the disk.
  ASSERT_EQ(
      run(quarmex, {"-s", (scratch_ / "old/f").string(), "1M"}, {.directory = root_ / "pieces"})
          .status,
      0);
  write_file(root_ / "replaced/f", "the old file");
  ASSERT_EQ(run("/bin/sync", {}).status, 0);
  const run_result split =
      run(quarmex, {"-s", (scratch_ / "f").string(), "1M"}, {.directory = root_ / "pieces"});
  ASSERT_EQ(split.status, 0) << split.out << split.err;
  const run_result join = run(quarmex, {"-j", "../pieces/f.001"}, {.directory = root_ / "joined"});
  ASSERT_EQ(join.status, 0) << join.out << join.err;
  const run_result replace =
      run(quarmex, {"-J", "../pieces/f.001"}, {.directory = root_ / "replaced"});
  ASSERT_EQ(replace.status, 0) << replace.out << replace.err;

  cut_power();

  EXPECT_TRUE(same_tree(tree(root_ / "pieces"), {{"f.001", data.substr(0, 1048576)},
                                                 {"f.002", data.substr(1048576, 1048576)},
                                                 {"f.003", data.substr(2097152)}}));
  EXPECT_TRUE(same_tree(tree(root_ / "joined"), {{"f", data}}));
  EXPECT_TRUE(same_tree(tree(root_ / "replaced"), {{"f", data}}));
}

}  // namespace
