// The copy engine in-process: how often a shown copy reports its steps, and what a copy of
// a sparse source reports after each step, with holes as the system finds them or as a file system
// that lists its data ranges would tell them.
#include "copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform_config.h"
#include "support/files.h"
#include "support/scratch.h"

namespace {

class PacedCopy : public testing::Test {
 protected:
  scratch_directory scratch_;
};

// Where the copy is shown, the line is written after each step. However fast the copy,
// that is at most about a hundred writes a second of copying, and a few more while the
// steps find their size; a piece larger than a step still moves the line during its copy.
TEST_F(PacedCopy, WritesTheLineAtMostAHundredTimesASecondOfCopying) {
  constexpr std::size_t size = std::size_t{64} << 20;
  const std::string data(size, 'p');
  write_file(scratch_ / "source", data);
  const file_descriptor source(::open((scratch_ / "source").c_str(), O_RDONLY | O_CLOEXEC));
  const file_descriptor target(
      ::open((scratch_ / "target").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(source.is_open() && target.is_open());
  copy_stream stream;
  copy_from(stream, source.get());
  copy_to(stream, target.get());
  int writes = 0;
  const operation_display display{.step = [&writes](const copy_position&) { ++writes; },
                                  .shows_steps = [] { return true; }};
  const piece_copy piece{.position = {.piece_size = static_cast<std::int64_t>(size)},
                         .available = size,
                         .end_text = "EOF reached"};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(copy_piece(stream, piece, display), piece_outcome::whole);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GT(writes, 1) << "the line stood still for the whole piece";
  EXPECT_LE(writes, 20 + 100 * seconds) << writes << " writes in " << seconds << " s";
  EXPECT_TRUE(same_bytes(read_file(scratch_ / "target"), data));
}

class SparseCopy : public testing::Test {
 protected:
  scratch_directory scratch_;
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

// The answers of a file system that lists the allocated ranges of a file (Windows): ranges
// that may lie side by side, the first that reaches past the offset, cut to begin there;
// nothing once `answers` questions are used up, as from a file system that stops telling.
struct listed_ranges {
  std::vector<data_range> ranges;
  std::int64_t size = 0;
  int answers = -1;
  std::optional<data_range> operator()(int /*fd*/, std::int64_t offset) {
    if (answers-- == 0) return std::nullopt;
    if (offset >= size) return data_range{offset, offset};
    for (const data_range& range : ranges) {
      if (range.end > offset) return data_range{std::max(range.start, offset), range.end};
    }
    return data_range{size, size};
  }
};

// The range walk against those answers: the source is dense on disk, so the destination
// shows zeros exactly where the answers said there was a hole.
TEST_F(SparseCopy, FollowsTheDataRangesTheFileSystemLists) {
  constexpr std::size_t size = (2 << 20) + 65536;
  constexpr auto listed_size = static_cast<std::int64_t>(size);
  std::string source_bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) source_bytes[i] = static_cast<char>('a' + i % 23);
  const int source = ::open((scratch_ / "source").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(source, 0);
  ASSERT_EQ(::pwrite(source, source_bytes.data(), size, 0), listed_size);
  const std::vector<data_range> listed = {
      {0, 65536}, {65536, 131072}, {1 << 20, (1 << 20) + 65536}};
  struct row {
    const char* what;
    listed_ranges answers;
    std::size_t from;
    std::size_t wanted;
    std::vector<std::uint64_t> steps;
    std::vector<std::pair<std::size_t, std::size_t>> data;  // what the destination holds
    bool at_end;
  };
  const row rows[] = {
      {"ranges side by side and one that begins before the offset",
       {listed, listed_size},
       32768,
       size - 32768,
       {32768, 98304, 1015808, 1081344, 2129920},
       {{32768, 131072}, {1 << 20, (1 << 20) + 65536}},
       false},
      {"no range at all", {{}, listed_size}, 0, size, {size}, {}, false},
      {"a file system that stops telling after one answer",
       {listed, listed_size, 1},
       0,
       size,
       {65536, size},
       {{0, size}},
       false},
      {"a source asked for more than it holds",
       {listed, listed_size},
       1 << 20,
       (1 << 20) + 65536 + 4096,
       {65536, (1 << 20) + 65536, (1 << 20) + 65536},
       {{1 << 20, (1 << 20) + 65536}},
       true},
  };
  const copy_buffer buffer = take_copy_buffer();
  for (const row& r : rows) {
    for (const step_sizing sizing : {step_sizing::whole_range, step_sizing::paced}) {
      SCOPED_TRACE(r.what);
      const int target = ::open((scratch_ / "target").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(target, 0);
      copy_stream stream{.from = source,
                         .to = target,
                         .from_offset = static_cast<std::int64_t>(r.from),
                         .buffer = buffer.get(),
                         .sizing = sizing,
                         .paced_step = 16384,
                         .find_data = r.answers,
                         // The source is dense on disk: the answers alone tell its holes.
                         .source_has_holes = true};
      std::vector<std::uint64_t> steps;
      const copy_outcome outcome = copy_exactly(stream, r.wanted, [&](std::uint64_t copied) {
        steps.push_back(copied);
        return true;
      });
      // Paced steps start smaller than a range and grow as fast as they go, so only the
      // last one is known; they then continue inside a range.
      if (sizing == step_sizing::whole_range) {
        EXPECT_EQ(steps, r.steps);
      } else {
        EXPECT_EQ(steps.back(), r.steps.back());
      }
      EXPECT_EQ(outcome.at_end, r.at_end);
      EXPECT_EQ(outcome.write_error, 0);
      std::string expected(std::min(r.wanted, size - r.from), '\0');
      EXPECT_EQ(outcome.copied, expected.size());
      for (const auto& [begin, end] : r.data) {
        expected.replace(begin - r.from, end - begin, source_bytes, begin, end - begin);
      }
      std::string written(expected.size() + 1, 'x');
      EXPECT_EQ(::pread(target, written.data(), written.size(), 0),
                static_cast<ssize_t>(expected.size()));
      written.pop_back();
      EXPECT_TRUE(written == expected) << "the destination differs";
      ::close(target);
    }
  }
  ::close(source);
}

}  // namespace
