#include "split.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>

#include "copy.h"
#include "func.h"

namespace {

constexpr std::uint64_t most_pieces = 999;

enum class piece_outcome { whole, short_read, write_failed };

// Once the input has ended or failed it stays so: every later piece ends after one chunk.
struct input_state {
  bool ended = false;
  int failure = 0;
};

// Opens the input, refusing a directory: it would open and give empty pieces. `status`
// receives what the open input is.
file_descriptor open_input(const char* input_name, struct stat& status) {
  file_descriptor input = open_for_reading(input_name);
  if (!input.is_open()) return input;
  if (::fstat(input.get(), &status) != 0) return file_descriptor();
  if (S_ISDIR(status.st_mode)) {
    errno = EISDIR;
    return file_descriptor();
  }
  return input;
}

// The first piece name that already leads to the input itself, through a symbolic or a
// hard link: opening it for writing would empty the input before it is read.
std::optional<std::string> piece_that_is_input(const std::string& stem, std::uint64_t pieces,
                                               const struct stat& input) {
  for (int number = 1; static_cast<std::uint64_t>(number) <= pieces; ++number) {
    std::string name = piece_name(stem, number);
    struct stat status {};
    if (::stat(name.c_str(), &status) == 0 && status.st_dev == input.st_dev &&
        status.st_ino == input.st_ino) {
      return name;
    }
  }
  return std::nullopt;
}

// Copies the next `planned` bytes of the input into one piece, chunk by chunk.
piece_outcome copy_piece(copy_stream& stream, std::uint64_t planned, input_state& input) {
  std::uint64_t copied = 0;
  do {
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(copy_chunk_size, planned - copied));
    const chunk_result chunk = copy_chunk(stream, wanted);
    if (chunk.write_error != 0) {
      errno = chunk.write_error;
      return piece_outcome::write_failed;
    }
    copied += chunk.count;
    input.ended = input.ended || chunk.at_end;
    if (chunk.read_error != 0) input.failure = chunk.read_error;
    if (input.ended) {
      if (copied == planned) return piece_outcome::whole;
      std::printf("EOF reached on input and bytes_read=%zu\n", last_read_count(copied));
      return piece_outcome::short_read;
    }
    if (input.failure != 0) {
      std::printf("Ouch: errno = %d", input.failure);
      return piece_outcome::short_read;
    }
  } while (copied < planned);
  return piece_outcome::whole;
}

}  // namespace

int split_files(const char* input_name, std::uint64_t piece_size) {
  const copy_buffer buffer = take_copy_buffer();

  struct stat status {};
  if (::stat(input_name, &status) != 0) {
    report_system_error("error opening input file");
    return 1;
  }
  const auto file_size = static_cast<std::uint64_t>(status.st_size);
  if (piece_size >= file_size) {
    std::fputs("Splitted filesize is same as size of the filename!\nTry using cp(1) instead...\n",
               stdout);
    return 1;
  }
  if (piece_size == 0) {
    std::fputs("Piece size must be at least one byte!\n", stdout);
    return 1;
  }
  struct stat input_status {};
  const file_descriptor input = open_input(input_name, input_status);
  if (!input.is_open()) {
    report_system_error("error opening input file");
    return 1;
  }

  const std::string stem = strip_path(input_name);
  const std::uint64_t pieces = file_size / piece_size + (file_size % piece_size != 0 ? 1 : 0);
  if (pieces > most_pieces) {
    std::printf("You will be ending up with over %" PRIu64
                " files, and I cannot handle more than 999... Perhaps you could choose a bigger "
                "output size?\n",
                most_pieces);
    return 1;
  }
  if (const std::optional<std::string> name = piece_that_is_input(stem, pieces, input_status)) {
    std::printf("%s is the input file itself! Aborting...\n", name->c_str());
    return 1;
  }
  std::printf("Splitting %s into %" PRIu64 " pieces.\n", stem.c_str(), pieces);

  std::uint64_t unassigned = file_size;
  std::uint64_t planned = piece_size;
  std::int64_t offset = 0;
  input_state reading;
  bool all_whole = true;
  for (int number = 1; static_cast<std::uint64_t>(number) <= pieces; ++number) {
    const std::string name = piece_name(stem, number);
    file_descriptor piece = open_for_writing(name.c_str());
    if (!piece.is_open()) {
      report_system_error("error opening output file");
      return 1;
    }
    std::printf("%s\t\t\t%" PRIu64 " bytes\n", shorten_path(name).c_str(), planned);

    copy_stream stream{
        .from = input.get(), .to = piece.get(), .from_offset = offset, .buffer = buffer.get()};
    const piece_outcome outcome = copy_piece(stream, planned, reading);
    if (outcome == piece_outcome::write_failed || piece.close() != 0) {
      report_system_error("error writing output file");
      return 1;
    }
    all_whole = all_whole && outcome == piece_outcome::whole;
    offset = stream.from_offset;
    unassigned -= planned;
    planned = std::min(planned, unassigned);
  }
  return all_whole ? 0 : 1;
}
