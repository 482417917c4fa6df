// The small layer over files that everything else stands on: owned descriptors, opening,
// writing all of a buffer.
#pragma once

#include <string_view>

/// Owns an open file descriptor and closes it on destruction.
class file_descriptor {
 public:
  file_descriptor() = default;
  explicit file_descriptor(int fd) : fd_(fd) {}
  file_descriptor(file_descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  file_descriptor& operator=(file_descriptor&& other) noexcept;
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;
  ~file_descriptor();

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  /// Closes now and returns close's result, for outputs whose close must be checked.
  int close();

 private:
  int fd_ = -1;
};

/// Opens `name` for reading, with sequential read-ahead advice, without waiting for the
/// writer of a FIFO; not open on failure.
file_descriptor open_for_reading(const char* name);
/// Opens `name` for writing, creating it with mode 0666 less the umask but keeping what it
/// holds; not open on failure.
file_descriptor open_for_writing(const char* name);

/// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no file
/// opened later becomes standard input, output or error; false with errno on failure.
bool fill_standard_descriptors();

/// Writes all of `data`, resuming after short and interrupted writes; false on failure,
/// with errno telling why.
bool write_all(int fd, std::string_view data);
