// The split and the join in-process, with a display that records its hand-over points: the
// order in which an operation reaches them, what it hands over, and what a hand-over point
// may do meanwhile (a piece that shrinks just before its copy).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "copy.h"
#include "merge.h"
#include "platform_config.h"
#include "split.h"
#include "support/files.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace {

// Runs the operations in a scratch directory, which becomes the current one.
class Operation : public test_in_scratch_directory {
 protected:
  // A display that writes each hand-over point into `events`; `on_piece` runs at the
  // piece point too.
  operation_display recording(const std::function<void(std::string_view)>& on_piece = {}) {
    return {
        .start = [this] { events.emplace_back("start"); },
        .piece =
            [this, on_piece](std::string_view name) {
              events.push_back("piece " + std::string(name));
              if (on_piece) on_piece(name);
            },
        .step =
            [this](const copy_position& at) {
              events.push_back("step " + std::to_string(at.copied) + "/" +
                               std::to_string(at.piece_size) + " after " +
                               std::to_string(at.earlier_pieces) + " of " +
                               std::to_string(at.total_size));
            },
        .message =
            [this](bool ended) { events.push_back(ended ? "message ended" : "message open"); },
    };
  }

  std::vector<std::string> events;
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
  EXPECT_EQ(events,
            (std::vector<std::string>{"start", "piece f.001", "step 1000/1000 after 0 of 2500",
                                      "piece f.002", "step 1000/1000 after 1000 of 2500",
                                      "piece f.003", "step 500/500 after 2000 of 2500"}));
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
  EXPECT_EQ(events, (std::vector<std::string>{"start", "piece in/g.001",
                                              "step 700/700 after 0 of 1350", "piece in/g.002",
                                              "step 200/600 after 700 of 1350", "message ended",
                                              "piece in/g.003", "step 50/50 after 1300 of 1350"}));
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

// What the copy learns of its method holds for every later piece: a kernel copy refused
// once (a device takes no copy_file_range) is not tried again for the next destination.
TEST(CopyStream, KeepsAMethodThatWasRefusedForTheNextPiece) {
  if (!QUARMEL_HAVE_COPY_FILE_RANGE || !QUARMEL_HAVE_SENDFILE) {
    GTEST_SKIP() << "built without copy_file_range or sendfile";
  }
  scratch_directory dir;
  write_file(dir / "source", random_bytes(4096));
  const int source = ::open((dir / "source").c_str(), O_RDONLY);
  const int device = ::open("/dev/null", O_WRONLY);
  const int target = ::open((dir / "target").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(source >= 0 && device >= 0 && target >= 0);
  const copy_buffer buffer = take_copy_buffer();
  copy_stream stream{.buffer = buffer.get()};
  copy_from(stream, source);
  const piece_copy half{.position = {.piece_size = 2048}, .available = 2048, .end_text = "EOF"};
  copy_to(stream, device);
  EXPECT_EQ(copy_piece(stream, half, {}), piece_outcome::whole);
  EXPECT_EQ(stream.method, copy_method::send_file);
  copy_to(stream, target);
  EXPECT_EQ(copy_piece(stream, half, {}), piece_outcome::whole);
  EXPECT_EQ(stream.method, copy_method::send_file);
  ::close(source);
  ::close(device);
  ::close(target);
  EXPECT_EQ(read_file(dir / "target"), random_bytes(4096).substr(2048));
}

}  // namespace
