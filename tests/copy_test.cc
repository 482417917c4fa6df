// The copy engine in-process: how the paced step size moves, and what a copy of a sparse
// source reports after each step.
#include "copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform_config.h"

namespace fs = std::filesystem;

namespace {

TEST(PacedChunk, GrowsWhileStepsAreQuickAndShrinksWhenTheyAreSlow) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  struct row {
    std::size_t current;
    std::chrono::nanoseconds took;
    std::size_t next;
  };
  const row rows[] = {
      {8 << 20, milliseconds(1), 160 << 20},  // up to what takes 20 ms at that speed
      {8 << 20, milliseconds(8), 20 << 20},
      {8 << 20, milliseconds(9), 142 * 131072},  // 17.8 MiB, in steps of 128 KiB
      {8 << 20, milliseconds(10), 8 << 20},
      {8 << 20, milliseconds(100), 8 << 20},
      {8 << 20, milliseconds(200), 2 << 20},
      {64 << 20, milliseconds(400), 8 << 20},
      // A clone: a call or two for the rest of any piece.
      {8 << 20, microseconds(70), std::size_t{1} << 30},
      {512 << 20, milliseconds(1), std::size_t{1} << 30},
      {std::size_t{1} << 30, milliseconds(0), std::size_t{1} << 30},
      // A size grown on clones meets a real copy: what 50 ms move, in steps of 128 KiB.
      {std::size_t{1} << 30, milliseconds(5000), 81 * 131072},
      {256 << 10, milliseconds(2000), 131072},
  };
  for (const row& r : rows) {
    EXPECT_EQ(next_paced_step(r.current, r.took), r.next)
        << r.current << " in " << r.took.count() << " ns";
  }
}

class SparseCopy : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/quarmel-copy-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    scratch_ = name;
  }
  void TearDown() override { fs::remove_all(scratch_); }

  fs::path scratch_;
};

// 1 MiB of hole, 64 KiB of data and 1 MiB of hole: three steps on every kind of step.
TEST_F(SparseCopy, CountsEachHoleAsCopiedInOneStep) {
  if (!QUARMEL_HAVE_SEEK_DATA) GTEST_SKIP() << "built without looking for holes";
  const std::string data(65536, 'd');
  const int source = ::open((scratch_ / "source").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(source, 0);
  ASSERT_EQ(::ftruncate(source, (2 << 20) + 65536), 0);
  ASSERT_EQ(::pwrite(source, data.data(), data.size(), 1 << 20), 65536);
  if (::lseek(source, 0, SEEK_DATA) != (1 << 20)) {
    ::close(source);
    GTEST_SKIP() << "the scratch directory keeps no holes";
  }
  const copy_buffer buffer = take_copy_buffer();
  for (const step_sizing sizing : {step_sizing::whole_range, step_sizing::paced}) {
    const int target = ::open((scratch_ / "target").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(target, 0);
    copy_stream stream{.from = source, .to = target, .buffer = buffer.get(), .sizing = sizing};
    std::vector<std::uint64_t> steps;
    const copy_outcome outcome = copy_exactly(stream, (2 << 20) + 65536, [&](std::uint64_t copied) {
      steps.push_back(copied);
      return true;
    });
    EXPECT_EQ(outcome.copied, (2 << 20) + 65536);
    EXPECT_FALSE(outcome.at_end);
    EXPECT_EQ(steps, (std::vector<std::uint64_t>{1 << 20, (1 << 20) + 65536, (2 << 20) + 65536}));
    struct stat status {};
    ASSERT_EQ(::fstat(target, &status), 0);
    EXPECT_EQ(status.st_size, (2 << 20) + 65536) << "the final hole gives the length";
    std::string back(data.size(), '\0');
    EXPECT_EQ(::pread(target, back.data(), back.size(), 1 << 20), 65536);
    EXPECT_EQ(back, data);
    EXPECT_EQ(::lseek(target, 0, SEEK_DATA), 1 << 20);
    ::close(target);
  }
  ::close(source);
}

}  // namespace
