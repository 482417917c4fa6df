// A program blocked in the middle of its work, to be looked at and then stopped.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run.h"

/// A program whose standard output is a pipe of one page that nobody reads: once the pipe
/// is full it blocks in its next write there, wherever in its work that falls, until the
/// pipe is read or closed.
class blocked_run {
 public:
  blocked_run(const std::string& program, const std::vector<std::string>& arguments,
              const run_options& options);
  ~blocked_run();
  blocked_run(const blocked_run&) = delete;
  blocked_run& operator=(const blocked_run&) = delete;

  /// Whether the program came to wait in a write to its standard output within ten seconds.
  bool wait_until_blocked() const;

  /// Where the program's open descriptors lead, for those inside `dir`.
  std::vector<std::string> files_open_in(const std::filesystem::path& dir) const;

  /// Reads what the program prints until it ends, and returns its status.
  int drain();

  /// Closes the pipe, so that the program's next write raises SIGPIPE; returns its status.
  int close_pipe();

  pid_t process = -1;
  std::string out;

 private:
  scratch_directory elsewhere_;
  std::filesystem::path fifo_ = elsewhere_ / "fifo";
  int reader_ = -1;
};

/// Ends a blocked run with `signal_number` and returns its status.
int stop_with(blocked_run& blocked, int signal_number);

/// The stem of the pieces below: long enough to be shortened in the lines, so that fewer
/// pieces fill the pipe.
extern const std::string long_stem;

/// Writes 200 pieces of 100 bytes into `dir`, whose plain build's lines fill the pipe early
/// in the join.
void write_many_pieces(const std::filesystem::path& dir);
