/*
 * Holds a program still by giving it a tiny fifo as output, and finds out through /proc when it is
 * stuck and what it has open. The constructor starts the program; a test then waits for the block,
 * looks around, and ends the run once, by draining or closing the pipe, either of which also reaps
 * the process.
 */
#include "support/blocked_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

blocked_run::blocked_run(const std::string& program, const std::vector<std::string>& arguments,
                         const run_options& options) {
  if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
  // The reading end must exist before start() opens the fifo for writing, which would otherwise
  // wait for a reader. Non-blocking, this open returns at once without a writer. Close-on-exec
  // keeps the program from holding a reader of its own, which would prevent SIGPIPE.
  reader_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (reader_ < 0 || ::fcntl(reader_, F_SETPIPE_SZ, 4096) < 0) {
    throw std::runtime_error("fifo");
  }
  process = start(program, arguments, options, fifo_);
}

blocked_run::~blocked_run() {
  if (reader_ >= 0) ::close(reader_);
}

bool blocked_run::wait_until_blocked() const {
  const fs::path syscall = "/proc/" + std::to_string(process) + "/syscall";
  for (int tries = 0; tries < 2000; ++tries) {
    std::ifstream in(syscall);
    std::string number;
    std::string descriptor;
    // The file gives the system call number and then its arguments: on x86-64, 1 is write, and 0x1
    // is standard output.
    if (in >> number >> descriptor && number == "1" && descriptor == "0x1") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::vector<std::string> blocked_run::files_open_in(const fs::path& dir) const {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(process) + "/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with(dir.string() + "/")) {
      found.push_back(target.substr(dir.string().size() + 1));
    }
  }
  return found;
}

int blocked_run::drain() {
  ::fcntl(reader_, F_SETFL, ::fcntl(reader_, F_GETFL) & ~O_NONBLOCK);
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(reader_, buffer, sizeof buffer)) > 0) {
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return wait_for(process);
}

int blocked_run::close_pipe() {
  ::close(reader_);
  // Keeps the destructor from closing the descriptor again.
  reader_ = -1;
  return wait_for(process);
}

int stop_with(blocked_run& blocked, int signal_number) {
  if (signal_number == SIGPIPE) return blocked.close_pipe();
  if (::kill(blocked.process, signal_number) != 0) return -1;
  return blocked.drain();
}

const std::string long_stem = "a-merged-file-of-many-pieces";

void write_many_pieces(const fs::path& dir) {
  cut_with_coreutils(dir, long_stem, random_bytes(20000), 100);
}
