// A block device as the split's input, such as a disk image to carry in pieces: its status
// gives no size, its end does. The device is a loop device over a small image on disk.
// Character devices are measured the same way.
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "support/run.h"

namespace fs = std::filesystem;

namespace {

const std::size_t image_size = 307200;  // 600 sectors, so 300K exactly

class BlockDevice : public testing::Test {
 protected:
  void SetUp() override {
    losetup_ = find_program("losetup");
    if (!losetup_) GTEST_SKIP() << "losetup is not on the PATH, so no block device can be made";
    write_file(image_dir_ / "image", image_);
    const run_result attached =
        run(losetup_->string(), {"--find", "--show", (image_dir_ / "image").string()});
    if (attached.status != 0) {
      GTEST_SKIP() << "no loop device could be attached (root is needed): " << attached.err;
    }
    device_ = attached.out.substr(0, attached.out.find('\n'));
  }

  void TearDown() override {
    if (device_.empty()) return;
    const run_result detached = run(losetup_->string(), {"--detach", device_});
    EXPECT_EQ(detached.status, 0) << "could not detach " << device_ << ": " << detached.err;
  }

  std::optional<fs::path> losetup_;
  scratch_directory image_dir_;
  const std::string image_ = random_bytes(image_size);
  std::string device_;  // such as /dev/loop3
};

// The tests whose bytes are moved, run again on each copy path.
class BlockDeviceOnEveryCopyPath : public BlockDevice {};

TEST_F(BlockDeviceOnEveryCopyPath, IsMeasuredByItsEndAndCutLikeAFile) {
  const std::string stem = fs::path(device_).filename().string();  // such as loop3
  struct row {
    std::string input;
    std::string stem;  // of the pieces
  };
  const row rows[] = {{device_, stem}, {"disk", "disk"}};  // disk: a link to the device
  for (const std::string& program : both_programs) {
    for (const row& r : rows) {
      scratch_directory dir;
      fs::create_symlink(device_, dir / "disk");
      auto expected = tree(dir.path());
      const run_result split = run(program, {"-s", r.input, "100000b"}, {.directory = dir.path()});
      EXPECT_EQ(split.out, "Splitting " + r.stem + " into 4 pieces.\n" + r.stem +
                               ".001\t\t\t100000 bytes\n" + r.stem + ".002\t\t\t100000 bytes\n" +
                               r.stem + ".003\t\t\t100000 bytes\n" + r.stem +
                               ".004\t\t\t7200 bytes\n")
          << program << ' ' << r.input;
      EXPECT_EQ(split.err, "");
      EXPECT_EQ(split.status, 0);
      for (int number = 1; number <= 4; ++number) {
        expected[r.stem + ".00" + std::to_string(number)] =
            image_.substr(static_cast<std::size_t>(number - 1) * 100000, 100000);
      }
      EXPECT_TRUE(same_tree(tree(dir.path()), expected)) << program << ' ' << r.input;

      // The pieces join back into the device's bytes, beside the link named like them.
      fs::create_directory(dir / "joined");
      const run_result join =
          run(quarmex, {"-j", "../" + r.stem + ".001"}, {.directory = dir / "joined"});
      EXPECT_EQ(join.status, 0) << join.out << join.err;
      EXPECT_TRUE(same_bytes(read_file(dir / "joined" / r.stem), image_))
          << program << ' ' << r.input;
    }
  }
}

TEST_F(BlockDevice, KeepsTheChecksOfAFile) {
  const std::tuple<const char*, std::string, std::string> rows[] = {
      {"300K", "Splitted filesize is same as size of the filename!\nTry using cp(1) instead...\n",
       ""},
      {"1b",
       "You will be ending up with over 307200 files, and I cannot handle more than 999... Perhaps "
       "you could choose a bigger output size?\n",
       "hint: the smallest size that makes at most 999 pieces is 308b (rounded up: 1k)\n"},
      {"0b", "Piece size must be at least one byte!\n", ""},
  };
  for (const std::string& program : both_programs) {
    for (const auto& [size_text, refusal, hint] : rows) {
      scratch_directory dir;
      const auto before = tree(dir.path());
      const run_result result = run(program, {"-s", device_, size_text}, {.directory = dir.path()});
      EXPECT_EQ(result.out, refusal) << program << ' ' << size_text;
      EXPECT_EQ(result.err, hint);
      EXPECT_EQ(result.status, 1);
      EXPECT_TRUE(same_tree(tree(dir.path()), before)) << program << ' ' << size_text;
    }
  }
}

// A character device is measured where it ends, as disks are on the systems whose disks
// are character devices and whose drivers cannot be asked; one that ends at once, and one
// that cannot seek at all (a terminal's master side), tell nothing of what they give.
TEST(CharacterDevice, WithoutAnEndIsRefusedAsOfUnknownSize) {
  for (const std::string& program : both_programs) {
    for (const std::string device : {"/dev/zero", "/dev/ptmx"}) {
      scratch_directory dir;
      const run_result result = run(program, {"-s", device, "1M"}, {.directory = dir.path()});
      EXPECT_EQ(result.out,
                "The size of " + device + " cannot be known: only a file or a disk can be split.\n")
          << program << ' ' << device;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, 1);
      EXPECT_TRUE(tree(dir.path()).empty());
    }
  }
}

}  // namespace

// A device under a piece name is written to from its start, as a file would be: measuring
// what was opened leaves its position where it was.
TEST_F(BlockDevice, APieceNameThatLeadsToADeviceIsWrittenFromItsStart) {
  scratch_directory dir;
  const std::string data = random_bytes(150000, 7);
  write_file(dir / "f", data);
  fs::create_symlink(device_, dir / "f.001");
  const run_result split = run(quarmex, {"-s", "f", "100000b"}, {.directory = dir.path()});
  EXPECT_EQ(split.out,
            "Splitting f into 2 pieces.\nf.001\t\t\t100000 bytes\nf.002\t\t\t50000 bytes\n");
  EXPECT_EQ(split.err, "");
  EXPECT_EQ(split.status, 0);
  EXPECT_TRUE(same_bytes(read_file(device_), data.substr(0, 100000) + image_.substr(100000)));
  EXPECT_TRUE(fs::is_symlink(dir / "f.001"));
  EXPECT_TRUE(same_bytes(read_file(dir / "f.002"), data.substr(100000)));
}
