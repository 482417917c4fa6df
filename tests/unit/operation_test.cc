// The split and the join in-process, with a display that records its hand-over points: the
// order in which an operation reaches them, what it hands over, and what a hand-over point
// may do meanwhile (a piece that shrinks just before its copy).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "copy.h"
#include "medium.h"
#include "merge.h"
#include "names.h"
#include "platform_config.h"
#include "split.h"
#include "support/files.h"
#include "support/parallel_split.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace {

// The calls this thread made that read and that wrote, as Linux counts them: an in-kernel
// copy counts once on each side, however much it moves.
struct io_calls {
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
  std::uint64_t bytes_written = 0;
};

// Those of the whole process, its threads' that ended too, from "/proc/self/io".
std::optional<io_calls> io_calls_so_far(const char* counts = "/proc/thread-self/io") {
  std::ifstream io(counts);
  io_calls calls;
  bool read_any = false;
  for (std::string name; io >> name;) {
    std::uint64_t count = 0;
    io >> count;
    if (name == "syscr:") calls.reads = count;
    if (name == "syscw:") calls.writes = count;
    if (name == "wchar:") calls.bytes_written = count;
    read_any = read_any || name == "syscr:";
  }
  if (!read_any) return std::nullopt;
  return calls;
}

// A piece point draws the line with the piece's name, and a step point with its figures:
// either must be cleared before the next piece is listed, which would print over it, and
// before the operation ends.
void expect_line_taken_away_before_each_listing(const std::vector<std::string>& events) {
  bool drawn = false;
  for (const std::string& event : events) {
    EXPECT_FALSE(drawn && event.starts_with("piece ")) << "the line stood when " << event;
    drawn =
        event.starts_with("step ") || event.starts_with("piece ") || (drawn && event != "clear");
  }
  EXPECT_FALSE(drawn) << "the line stood at the end";
}

// Runs the operations in a scratch directory, which becomes the current one.
class Operation : public test_in_scratch_directory {
 protected:
  // A display that writes each hand-over point into `events`, and each step's position
  // into `steps`; `on_piece` runs at the piece point too.
  operation_display recording(const std::function<void(std::string_view)>& on_piece = {},
                              bool shows_steps = false) {
    return {
        .start = [this] { events.emplace_back("start"); },
        .piece =
            [this, on_piece](std::string_view name) {
              events.push_back("piece " + std::string(name));
              if (on_piece) on_piece(name);
            },
        .step =
            [this](const copy_position& at) {
              steps.push_back(at);
              events.push_back("step " + std::to_string(at.copied) + "/" +
                               std::to_string(at.piece_size) + " after " +
                               std::to_string(at.earlier_pieces) + " of " +
                               std::to_string(at.total_size));
            },
        .message =
            [this](bool ended) { events.push_back(ended ? "message ended" : "message open"); },
        .clear = [this] { events.emplace_back("clear"); },
        .writing_out = [this] { events.emplace_back("writing out"); },
        .shows_steps = [shows_steps] { return shows_steps; },
    };
  }

  std::vector<std::string> events;
  std::vector<copy_position> steps;
};

TEST_F(Operation, ASplitHandsOverEachPieceAfterItsLineAndEachStepAfterIt) {
  const std::string data = random_bytes(2500);
  const scratch_directory elsewhere;
  write_file(elsewhere / "f", data);
  testing::internal::CaptureStdout();
  const int status = split_files((elsewhere / "f").c_str(), 1000, "/", recording());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Splitting f into 3 pieces.\n"
            "f.001\t\t\t1000 bytes\n"
            "f.002\t\t\t1000 bytes\n"
            "f.003\t\t\t500 bytes\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "start", "piece f.001", "step 1000/1000 after 0 of 2500", "clear",
                        "piece f.002", "step 1000/1000 after 1000 of 2500", "clear", "piece f.003",
                        "step 500/500 after 2000 of 2500", "clear", "writing out", "clear"}));
  EXPECT_TRUE(same_tree(tree("."), {{"f.001", data.substr(0, 1000)},
                                    {"f.002", data.substr(1000, 1000)},
                                    {"f.003", data.substr(2000)}}));
}

// A piece that shrinks after the scan, just before its turn, is reported where its copy
// ends, the display hears of the message, and the join goes on with the next piece.
TEST_F(Operation, AJoinTellsTheDisplayOfAPieceThatEndedEarly) {
  fs::create_directory("in");
  write_file("in/g.001", std::string(700, 'a'));
  write_file("in/g.002", std::string(600, 'b'));
  write_file("in/g.003", std::string(50, 'c'));
  const auto shrink_the_second = [](std::string_view name) {
    if (name == "in/g.002") fs::resize_file("in/g.002", 200);
  };
  testing::internal::CaptureStdout();
  const int status = merge("in/g.001", false, "/", recording(shrink_the_second));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Creating merged file `g`.\n"
            "Complete size: 1350 in 3 files.\n"
            "EOF reached and bytes_read=200\n"
            "Done!\n");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "start", "piece in/g.001", "step 700/700 after 0 of 1350", "clear",
                        "piece in/g.002", "step 200/600 after 700 of 1350", "clear",
                        "message ended", "piece in/g.003", "step 50/50 after 1300 of 1350", "clear",
                        "writing out", "clear"}));
  EXPECT_EQ(read_file("g"), std::string(700, 'a') + std::string(200, 'b') + std::string(50, 'c'));
}

// The separators are the caller's: with "\" among them the stem loses its directory part.
TEST_F(Operation, BaseNamesAreCutAtTheSeparatorsHandedIn) {
  write_file("a\\f", std::string(3, 'x'));
  testing::internal::CaptureStdout();
  EXPECT_EQ(split_files("a\\f", 2, "/\\", recording()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Splitting f into 2 pieces.\nf.001\t\t\t2 bytes\nf.002\t\t\t1 bytes\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(split_files("a\\f", 2, "/", recording()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Splitting a\\f into 2 pieces.\na\\f.001\t\t\t2 bytes\na\\f.002\t\t\t1 bytes\n");
}

// On tmpfs, with pieces of 8 MiB, the split writes pieces in parallel. The display hears of
// each piece in order, its line taken away before each is listed and at the end, and each
// step counts the pieces being written together: from the first of them on, bytes copied of
// their sizes added up.
TEST_F(Operation, AParallelSplitShowsThePiecesBeingWrittenTogether) {
  if (const std::optional<std::string> why = why_no_parallel_split_on_shm()) GTEST_SKIP() << *why;
  if (!io_calls_so_far("/proc/self/io"))
    GTEST_SKIP() << "needs /proc/self/io to see the pieces written";
  std::string on_shm = "/dev/shm/quarmel-operation-XXXXXX";
  ASSERT_NE(::mkdtemp(on_shm.data()), nullptr);
  const fs::path scratch = fs::current_path();
  fs::current_path(on_shm);
  constexpr std::int64_t piece = 8 << 20;
  std::string data(static_cast<std::size_t>(10 * piece), '\0');
  for (std::size_t at = 0; at < data.size(); at += 4096) data[at] = static_cast<char>(at >> 12);
  write_file("f", data);
  // The first step shown waits until every piece is written: the last pieces then end
  // between two steps, and the split shows where the last one ended before it reports it.
  const std::uint64_t before = io_calls_so_far("/proc/self/io")->bytes_written;
  operation_display display = recording({}, true);
  display.step = [step = display.step, before, size = data.size(),
                  waited = false](const copy_position& at) mutable {
    step(at);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!waited && io_calls_so_far("/proc/self/io")->bytes_written < before + size &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    waited = true;
  };
  testing::internal::CaptureStdout();
  const int status = split_files("f", piece, "/", display);
  std::string listing = "Splitting f into 10 pieces.\n";
  std::vector<std::string> pieces_heard;
  for (int number = 1; number <= 10; ++number) {
    const std::string name = number < 10 ? "f.00" + std::to_string(number) : "f.010";
    listing += name + "\t\t\t8388608 bytes\n";
    pieces_heard.push_back("piece " + name);
    EXPECT_TRUE(
        same_bytes(read_file(name), data.substr(static_cast<std::size_t>((number - 1) * piece),
                                                static_cast<std::size_t>(piece))))
        << name;
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), listing);
  EXPECT_EQ(status, 0);
  fs::current_path(scratch);
  fs::remove_all(on_shm);
  std::vector<std::string> heard;
  std::copy_if(events.begin(), events.end(), std::back_inserter(heard),
               [](const std::string& event) { return event.starts_with("piece "); });
  EXPECT_EQ(heard, pieces_heard);
  expect_line_taken_away_before_each_listing(events);
  ASSERT_FALSE(steps.empty());
  bool several = false;
  for (const copy_position& at : steps) {
    EXPECT_EQ(at.total_size, 10 * piece);
    EXPECT_EQ(at.earlier_pieces % piece, 0);
    EXPECT_EQ(at.piece_size % piece, 0);
    EXPECT_LE(at.copied, at.piece_size);
    EXPECT_LE(at.earlier_pieces + at.piece_size, 10 * piece);
    several = several || at.piece_size > piece;
  }
  EXPECT_TRUE(several) << "no step counted more than one piece";
  // What the last step shows stays on the line while the pieces are written out.
  EXPECT_EQ(steps.back().earlier_pieces + steps.back().copied, 10 * piece)
      << "the last step did not show the whole";
}

// More pieces than are begun at once: the split waits for pieces to end between listings.
// Whatever the timing, the line drawn for a piece or a step goes before the next piece is
// listed, and at the end.
TEST_F(Operation, AParallelSplitTakesTheLineAwayBeforeEachPieceIsListed) {
  if (const std::optional<std::string> why = why_no_parallel_split_on_shm()) GTEST_SKIP() << *why;
  std::string on_shm = "/dev/shm/quarmel-operation-XXXXXX";
  ASSERT_NE(::mkdtemp(on_shm.data()), nullptr);
  const fs::path scratch = fs::current_path();
  fs::current_path(on_shm);
  constexpr std::uint64_t piece = smallest_parallel_piece;
  split_facts facts{.source = medium::memory,
                    .pieces = medium::memory,
                    .piece_size = piece,
                    .piece_count = 2,
                    .cores = cores_at_hand()};
  // The fewest pieces of which not all are begun at once: two for each stream.
  while (facts.piece_count <= 2 * std::uint64_t{streams_for(facts)}) ++facts.piece_count;
  write_file("f", std::string(static_cast<std::size_t>(facts.piece_count * piece), 'x'));
  testing::internal::CaptureStdout();
  const int status = split_files("f", piece, "/", recording({}, true));
  (void)testing::internal::GetCapturedStdout();
  fs::current_path(scratch);
  fs::remove_all(on_shm);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& event) { return event.starts_with("piece "); }),
            facts.piece_count);
  expect_line_taken_away_before_each_listing(events);
}

// Where both file systems copy only through their pages, as tmpfs does, the split reads and
// writes through a buffer whether it writes one piece at a time or several at once: a read
// moves at most 128 KiB either way, where a kernel copy would move a piece in a call or two.
TEST_F(Operation, ASplitCopiesByTheSameCallsWithOneStreamAndMany) {
  if (const std::optional<std::string> why = why_no_parallel_split_on_shm()) GTEST_SKIP() << *why;
  if (!io_calls_so_far("/proc/self/io")) GTEST_SKIP() << "needs /proc/self/io to count the calls";
  std::string on_shm = "/dev/shm/quarmel-operation-XXXXXX";
  ASSERT_NE(::mkdtemp(on_shm.data()), nullptr);
  const fs::path scratch = fs::current_path();
  fs::current_path(on_shm);
  constexpr std::uint64_t size = std::uint64_t{8} << 20;
  write_file("f", std::string(size, 'x'));
  const struct {
    const char* what;
    std::uint64_t piece;
  } rows[] = {{"one stream", smallest_parallel_piece - 1},
              {"several", 2 * smallest_parallel_piece}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testing::internal::CaptureStdout();
    const io_calls before = *io_calls_so_far("/proc/self/io");
    EXPECT_EQ(split_files("f", row.piece, "/", recording()), 0);
    const io_calls after = *io_calls_so_far("/proc/self/io");
    (void)testing::internal::GetCapturedStdout();
    EXPECT_GE(after.reads - before.reads, size / largest_read);
    EXPECT_GE(after.writes - before.writes, size / largest_read);
  }
  fs::current_path(scratch);
  fs::remove_all(on_shm);
}

// A kernel copy refused for one destination (a device takes no copy_file_range) leaves the
// next piece to the kernel all the same: it arrives whole, in a few calls rather than a read
// and a write per buffer.
TEST(CopyStream, CopiesTheNextPieceWholeInTheKernelAfterARefusal) {
  if (!QUARMEL_HAVE_COPY_FILE_RANGE || !QUARMEL_HAVE_SENDFILE) {
    GTEST_SKIP() << "built without copy_file_range or sendfile";
  }
  if (!io_calls_so_far()) GTEST_SKIP() << "needs /proc/thread-self/io to count the calls";
  constexpr std::size_t piece = std::size_t{8} << 20;
  scratch_directory dir;
  const std::string data = random_bytes(2 * piece);
  write_file(dir / "source", data);
  const int source = ::open((dir / "source").c_str(), O_RDONLY);
  const int device = ::open("/dev/null", O_WRONLY);
  const int target = ::open((dir / "target").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(source >= 0 && device >= 0 && target >= 0);
  // A stream whose file systems have a copy of their own keeps to the kernel's copy wherever
  // the kernel takes it.
  copy_stream stream{.method = copy_method::kernel_copy, .method_chosen = true};
  copy_from(stream, source);
  const piece_copy half{.position = {.piece_size = static_cast<std::int64_t>(piece)},
                        .available = piece,
                        .end_text = "EOF"};
  copy_to(stream, device);
  EXPECT_EQ(copy_piece(stream, half, {}), piece_outcome::whole);
  copy_to(stream, target);
  const io_calls before = *io_calls_so_far();
  EXPECT_EQ(copy_piece(stream, half, {}), piece_outcome::whole);
  const io_calls after = *io_calls_so_far();
  ::close(source);
  ::close(device);
  ::close(target);
  EXPECT_TRUE(same_bytes(read_file(dir / "target"), data.substr(piece)));
  // Through a buffer the piece would take a read and a write per 256 KiB; reading the
  // counts takes two reads of their own.
  EXPECT_LE(after.reads - before.reads, 6U);
  EXPECT_LE(after.writes - before.writes, 4U);
}

}  // namespace
