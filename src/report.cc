#include "report.h"

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "file.h"
#include "utf8.h"

namespace {

int first_output_error = 0;

// Whether the standard stream `fd` is a terminal, asked once for the run: every name in its
// messages is then shown the same way.
bool stream_is_a_terminal(int fd) {
  static const bool output = is_a_terminal(1);
  static const bool errors = is_a_terminal(2);
  return fd == 1 ? output : errors;
}

std::string name_on_stream(int fd, std::string_view name) {
  return stream_is_a_terminal(fd) ? shown_on_terminal(name) : std::string(name);
}

// The messages count the last read as if every read asked for 131072 bytes.
std::size_t last_read_count(std::uint64_t copied) {
  constexpr std::uint64_t reported_read_size = 131072;
  return static_cast<std::size_t>(copied % reported_read_size);
}

// A size of `bytes` in the largest unit that it is a whole number of.
std::string size_text(std::uint64_t bytes) {
  if (bytes % (std::uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + "M";
  if (bytes % (std::uint64_t{1} << 10) == 0) return std::to_string(bytes >> 10) + "k";
  return std::to_string(bytes) + "b";
}

std::uint64_t rounded_up(std::uint64_t bytes, std::uint64_t unit) {
  return (bytes + unit - 1) / unit * unit;
}

// The smallest size, then where they differ from it, the same rounded up to whole KiB and
// MiB while they still cut the file into pieces.
std::string sizes_from(std::uint64_t smallest, std::uint64_t file_size) {
  std::string text = size_text(smallest);
  std::string rounder;
  std::uint64_t last = smallest;
  for (const std::uint64_t unit : {std::uint64_t{1} << 10, std::uint64_t{1} << 20}) {
    const std::uint64_t size = rounded_up(smallest, unit);
    if (size == last || size >= file_size) continue;
    rounder += (rounder.empty() ? "" : ", ") + size_text(size);
    last = size;
  }
  return rounder.empty() ? text : text + " (rounded up: " + rounder + ")";
}

// The first piece that a join given `stem` would start from, if there is one.
std::optional<std::string> first_piece_of(const std::string& stem) {
  for (const char* number : {".000", ".001"}) {
    std::string name = stem + number;
    const std::optional<file_status> status = status_of_name(name.c_str());
    if (status && status->regular) return name;
  }
  return std::nullopt;
}

// The name given with its own piece number taken off, as in x.002: nothing when it ends
// in no piece number.
std::optional<std::string> stem_of_numbered(std::string_view name) {
  constexpr std::size_t number_length = 4;  // a dot and three digits
  if (name.size() <= number_length) return std::nullopt;
  const std::string_view number = name.substr(name.size() - number_length);
  if (number[0] != '.' || number.find_first_not_of("0123456789", 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(name.substr(0, name.size() - number_length));
}

}  // namespace

void flush_standard_output() {
  // A C library may write inside printf and leave only the stream's error flag, with
  // fflush then finding nothing to write (Windows' does): the write that set the flag was
  // the latest one, which printed what is flushed now, and errno still tells its reason.
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (failed && first_output_error == 0) first_output_error = errno;
}

int first_standard_output_error() {
  return first_output_error;
}

std::string name_on_output(std::string_view name) {
  return name_on_stream(1, name);
}

std::string name_on_errors(std::string_view name) {
  return name_on_stream(2, name);
}

void report_system_error(const char* text) {
  const int error = errno;
  flush_standard_output();
  errno = error;
  std::perror(text);
}

void report_short_piece(const char* end_text, bool ended, int read_error, std::uint64_t copied) {
  if (ended) {
    std::printf("%s and bytes_read=%zu\n", end_text, last_read_count(copied));
  } else {
    std::printf("Ouch: errno = %d", read_error);
  }
}

void hint_replacing(const char* merged_name) {
  // -J replaces a file, and a link that leads nowhere gets the file where it leads; a
  // directory, a device or a FIFO it refuses.
  const std::optional<file_status> status = status_of_name(merged_name);
  if (status && !status->regular) return;
  flush_standard_output();
  std::fprintf(stderr, "hint: use -J to replace %s\n", name_on_errors(merged_name).c_str());
}

void hint_size_for_pieces(std::uint64_t file_size, std::uint64_t most_pieces) {
  const std::uint64_t smallest = file_size / most_pieces + (file_size % most_pieces != 0 ? 1 : 0);
  flush_standard_output();
  std::fprintf(stderr, "hint: the smallest size that makes at most %" PRIu64 " pieces is %s\n",
               most_pieces, sizes_from(smallest, file_size).c_str());
}

void hint_first_piece(const char* given_name) {
  std::optional<std::string> first = first_piece_of(given_name);
  if (!first) {
    if (const std::optional<std::string> stem = stem_of_numbered(given_name)) {
      first = first_piece_of(*stem);
    }
  }
  if (!first) return;
  flush_standard_output();
  std::fprintf(stderr, "hint: did you mean %s?\n", name_on_errors(*first).c_str());
}

void hint_read_as_set(const char* given_name, const char* first_piece) {
  flush_standard_output();
  std::fprintf(stderr, "hint: %s is read as the set from %s\n", name_on_errors(given_name).c_str(),
               name_on_errors(first_piece).c_str());
}
