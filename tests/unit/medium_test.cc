// When the split writes several pieces at once: the decision from the facts, without the
// system, and what the system tells of the medium beneath a file: tmpfs is memory, and a
// block device is what its queue says, here a loop device told that it does or does not
// rotate.
#include "medium.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "platform_config.h"
#include "support/files.h"
#include "support/run.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace {

// The smallest piece size the table below still splits across streams: a row of exactly one mib
// expects 2 streams, the same media at one byte less expect 1.
constexpr std::uint64_t mib = 1 << 20;

TEST(Streams, SeveralOnlyWhereTheMediumGainsThePiecesPayAndThereAreCores) {
  struct row {
    const char* what;
    // Filled in the order source medium, destination medium, piece size in bytes, number of
    // pieces, number of cores. The last row leaves it at its defaults and expects a single stream.
    split_facts facts;
    unsigned streams;
  };
  const medium memory = medium::memory;
  const medium solid = medium::solid_state;
  const medium host = medium::virtual_disk;
  // Most counts follow from the rounds, which are pieces divided by streams, rounded up. 32 pieces
  // on 15 cores take three rounds with 15 streams but two with 16, so 16 is expected; 20 pieces on
  // 8 cores go from three rounds to two with 10. With 999 pieces a 16th stream would only turn 67
  // rounds into 66, so the count stays at the 15 cores. Virtual disks stop at 8 streams here, and
  // 12 pieces get 6, since 8 would need two rounds as well.
  const row rows[] = {
      {"tmpfs, twice as many pieces as cores", {memory, memory, 64 * mib, 32, 16}, 16},
      {"tmpfs, a round saved with a stream more than cores",
       {memory, memory, 64 * mib, 32, 15},
       16},
      {"tmpfs, one piece more than cores", {memory, memory, 64 * mib, 16, 15}, 16},
      {"tmpfs, rounds evened out", {memory, memory, 64 * mib, 20, 8}, 10},
      {"tmpfs, two rounds rather than three", {memory, memory, 64 * mib, 40, 15}, 20},
      {"tmpfs, 999 pieces", {memory, memory, mib, 999, 15}, 15},
      {"tmpfs, 999 pieces, 16 cores", {memory, memory, mib, 999, 16}, 16},
      {"tmpfs, as many pieces as cores", {memory, memory, 64 * mib, 8, 8}, 8},
      {"tmpfs, fewer pieces than cores", {memory, memory, 64 * mib, 3, 16}, 3},
      {"tmpfs, fewer cores than pieces", {memory, memory, 64 * mib, 32, 4}, 4},
      {"tmpfs, a last round of one", {memory, memory, 64 * mib, 9, 8}, 9},
      {"tmpfs, two cores", {memory, memory, 64 * mib, 32, 2}, 2},
      {"tmpfs, one core", {memory, memory, 64 * mib, 32, 1}, 1},
      {"tmpfs, cores unknown", {memory, memory, 64 * mib, 32, 0}, 1},
      {"tmpfs, the smallest piece that pays", {memory, memory, mib, 2, 16}, 2},
      {"tmpfs, a piece too small to pay", {memory, memory, mib - 1, 32, 16}, 1},
      {"tmpfs, one piece", {memory, memory, 64 * mib, 1, 16}, 1},
      {"solid-state disk", {solid, solid, 256 * mib, 8, 15}, 8},
      {"from a solid-state disk to tmpfs", {solid, memory, 256 * mib, 8, 15}, 8},
      {"from tmpfs to a solid-state disk", {memory, solid, 256 * mib, 8, 15}, 8},
      {"a virtual machine's disk, a stream for each piece", {host, host, 256 * mib, 8, 15}, 8},
      {"a virtual machine's disk, many pieces", {host, host, 64 * mib, 32, 15}, 8},
      {"from a virtual machine's disk to tmpfs", {host, memory, 64 * mib, 32, 15}, 8},
      {"from tmpfs to a virtual machine's disk", {memory, host, 64 * mib, 32, 15}, 8},
      {"a virtual machine's disk, fewer pieces than streams", {host, host, 256 * mib, 3, 15}, 3},
      {"a virtual machine's disk, rounds evened out", {host, host, 64 * mib, 12, 15}, 6},
      {"a virtual machine's disk, four cores", {host, host, 64 * mib, 32, 4}, 4},
      {"a virtual machine's disk, two cores", {host, host, 256 * mib, 8, 2}, 2},
      {"a virtual machine's disk, one core", {host, host, 256 * mib, 8, 1}, 1},
      {"a virtual machine's disk, a piece too small to pay", {host, host, mib - 1, 8, 15}, 1},
      {"from a virtual machine's disk onto a rotating one",
       {host, medium::rotating, 256 * mib, 8, 15},
       1},
      {"onto a rotating disk", {solid, medium::rotating, 256 * mib, 8, 15}, 1},
      {"from a rotating disk", {medium::rotating, solid, 256 * mib, 8, 15}, 1},
      {"onto a USB stick", {memory, medium::removable, 256 * mib, 8, 15}, 1},
      {"from a USB stick", {medium::removable, memory, 256 * mib, 8, 15}, 1},
      {"onto a network or FUSE file system", {memory, medium::unknown, 256 * mib, 8, 15}, 1},
      {"from a network or FUSE file system", {medium::unknown, solid, 256 * mib, 8, 15}, 1},
      {"a system that tells nothing", {}, 1},
  };
  for (const row& r : rows) {
    EXPECT_EQ(streams_for(r.facts), r.streams) << r.what;
  }
}

TEST(Medium, BlockDeviceIsWhatItsFlagsAndItsBusTell) {
  struct row {
    const char* what;
    // The removable flag, the rotational flag and the device's path in sysfs. The flags are the
    // characters '0' and '1'; a plain 0 stands for a flag that could not be read.
    block_device_facts facts;
    medium expected;
  };
  const char* const virtio_disk = "/sys/devices/pci0000:00/0000:00:02.0/virtio1";
  // Here the virtio part sits in the middle of the path, while in the disk above it comes last, so
  // a check of the final component alone would miss this one.
  const char* const virtio_scsi =
      "/sys/devices/pci0000:00/0000:00:03.0/virtio2/host0/target0:0:0/0:0:0:0";
  const char* const xen_disk = "/sys/devices/vbd-51712";
  const char* const sata_disk =
      "/sys/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0";
  const char* const usb_stick =
      "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0";
  // The rows fix which fact wins. A removable flag of '1' outweighs a virtio bus, and a rotational
  // flag of '0' means solid state even there. The bus decides only when the disk claims to rotate
  // or its rotational flag is unreadable; off such a bus an unreadable flag gives unknown.
  const row rows[] = {
      {"a virtio disk that says it rotates", {'0', '1', virtio_disk}, medium::virtual_disk},
      {"SCSI over virtio that says it rotates", {'0', '1', virtio_scsi}, medium::virtual_disk},
      {"a Xen disk that says it rotates", {'0', '1', xen_disk}, medium::virtual_disk},
      {"a virtio disk whose flag cannot be read", {'0', 0, virtio_disk}, medium::virtual_disk},
      {"a virtio disk that says it does not rotate", {'0', '0', virtio_disk}, medium::solid_state},
      {"a SATA disk that rotates", {'0', '1', sata_disk}, medium::rotating},
      {"a SATA solid-state disk", {'0', '0', sata_disk}, medium::solid_state},
      {"a loop device, which has no bus, marked rotational", {'0', '1', ""}, medium::rotating},
      {"a loop device marked non-rotational", {'0', '0', ""}, medium::solid_state},
      {"a name that only contains virtio",
       {'0', '1', "/sys/devices/platform/notvirtio0"},
       medium::rotating},
      {"a USB stick", {'1', '1', usb_stick}, medium::removable},
      {"a removable disk on virtio", {'1', '1', virtio_disk}, medium::removable},
      {"flags that cannot be read", {0, 0, virtio_disk}, medium::unknown},
      {"a rotational flag that cannot be read", {'0', 0, sata_disk}, medium::unknown},
  };
  for (const row& r : rows) {
    EXPECT_EQ(medium_of_block_device(r.facts), r.expected) << r.what;
  }
}

// Only a build that can tell the media apart has anything to show here.
constexpr const char* no_media_told = "built without telling the media apart";

// A path that statfs cannot examine counts as no tmpfs, so the test below is skipped rather than
// failed.
bool is_tmpfs(const char* path) {
  constexpr long tmpfs_magic = 0x01021994;
  struct statfs file_system {};
  return ::statfs(path, &file_system) == 0 && file_system.f_type == tmpfs_magic;
}

TEST(Medium, TmpfsIsMemory) {
  if (!QUARMEL_HAVE_LINUX_MEDIUM) GTEST_SKIP() << no_media_told;
  if (!is_tmpfs("/dev/shm")) GTEST_SKIP() << "/dev/shm is not a tmpfs here";
  EXPECT_EQ(medium_of_directory("/dev/shm"), medium::memory);
  // The same directory is asked about again through a descriptor, so that both ways of asking must
  // agree.
  const int fd = ::open("/dev/shm", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(medium_of_open_file(fd), medium::memory);
  ::close(fd);
}

// A loop device over a small image, with its rotational flag given back and the device
// detached at the end.
class LoopDevice : public testing::Test {
 protected:
  // A skip returns from here at once but TearDown still runs, so each early exit has to leave
  // device_ empty.
  void SetUp() override {
    if (!QUARMEL_HAVE_LINUX_MEDIUM) GTEST_SKIP() << no_media_told;
    losetup_ = find_program("losetup");
    if (!losetup_) GTEST_SKIP() << "losetup is not on the PATH, so no block device can be made";
    write_file(dir_ / "image", std::string(1 << 20, '\0'));
    const run_result attached =
        run(losetup_->string(), {"--find", "--show", (dir_ / "image").string()});
    if (attached.status != 0) {
      GTEST_SKIP() << "no loop device could be attached (root is needed): " << attached.err;
    }
    // losetup prints the name with a newline, which would spoil the paths built from it. From this
    // assignment on, TearDown has a device to detach.
    device_ = attached.out.substr(0, attached.out.find('\n'));
    // For /dev/loop3 this gives /sys/block/loop3/queue/rotational. Only the filename is appended,
    // because joining an absolute path would replace everything before it.
    rotational_ = fs::path("/sys/block") / fs::path(device_).filename() / "queue/rotational";
    flag_before_ = read_file(rotational_);
  }
  void TearDown() override {
    if (device_.empty()) return;
    // The temporary stream closes at the end of the statement, so the flag is restored while the
    // device is still attached.
    std::ofstream(rotational_) << flag_before_;
    EXPECT_EQ(run(losetup_->string(), {"--detach", device_}).status, 0)
        << "could not detach " << device_;
  }

  std::optional<fs::path> losetup_;
  // Holds the image behind the device. As a member it is removed only after TearDown, when the
  // device has been detached.
  scratch_directory dir_;
  // Empty means that nothing was attached and TearDown has nothing to undo.
  std::string device_;  // such as /dev/loop3
  fs::path rotational_;
  std::string flag_before_;
};

TEST_F(LoopDevice, IsWhatItsQueueSays) {
  // Both values are tried, so the result cannot come merely from the flag the device started with.
  const std::pair<const char*, medium> rows[] = {{"0", medium::solid_state},
                                                 {"1", medium::rotating}};
  for (const auto& [flag, expected] : rows) {
    std::ofstream(rotational_) << flag;
    // Failed stream writes pass silently, so the flag is read back; only its first character
    // counts, as a newline may follow. A failure ends the test body, and TearDown still restores
    // the flag.
    ASSERT_EQ(read_file(rotational_).substr(0, 1), flag) << "the flag could not be set";
    // This opens the device itself, not a file stored on it, so the answer must come from the
    // block device that the descriptor names.
    const int fd = ::open(device_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(medium_of_open_file(fd), expected) << "rotational " << flag;
    ::close(fd);
  }
}

}  // namespace
