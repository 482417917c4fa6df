#include "support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace {

// To be called straight after the failing call, before anything else can change errno.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string directory; std::getline(directories, directory, ':');) {
    // An empty PATH entry gives just the name, which is looked up in the current directory, as a
    // shell does.
    const fs::path candidate = fs::path(directory) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A test's own setting replaces the one for the whole run instead of adding to it, so the run's
// refusals have to be repeated in it. With "link" set for the run and "tmpfile" asked for, the
// value is "link,tmpfile".
std::string refusing(const std::string& calls) {
  const char* copy_path = std::getenv("QUARMEL_TEST_REFUSE");
  return "QUARMEL_SHIM_REFUSE=" + (copy_path != nullptr ? std::string(copy_path) + "," : "") +
         calls;
}

// The copy path a whole test run is pinned to, then what the test itself asks for. The
// in-kernel paths are taken where the programs would read and write (ext4, tmpfs) by
// making those file systems look like ones with a copy of their own.
std::vector<std::string> shim_environment(const run_options& options) {
  std::vector<std::string> entries;
  const char* refuse = std::getenv("QUARMEL_TEST_REFUSE");
  const bool kernel_copy = std::getenv("QUARMEL_TEST_KERNEL_COPY") != nullptr;
  if (refuse != nullptr) entries.push_back(std::string("QUARMEL_SHIM_REFUSE=") + refuse);
  if (kernel_copy) entries.emplace_back("QUARMEL_SHIM_OWN_COPY=1");
  if (refuse != nullptr || kernel_copy || !options.environment.empty()) {
    entries.push_back("LD_PRELOAD=" + options.fault_shim.string());
    // A sanitized program wants its runtime first; the shim only wraps system calls.
    entries.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  }
  entries.insert(entries.end(), options.environment.begin(), options.environment.end());
  return entries;
}

bool reads_and_writes_in(const fs::path& path) {
  constexpr long ext4_magic = 0xEF53;
  constexpr long tmpfs_magic = 0x01021994;
  if (std::getenv("QUARMEL_TEST_KERNEL_COPY") != nullptr) return false;
  struct statfs file_system {};
  return ::statfs(path.c_str(), &file_system) == 0 &&
         (file_system.f_type == ext4_magic || file_system.f_type == tmpfs_magic);
}

namespace {

// In the child, after fork: only async-signal-safe work and exec.
[[noreturn]] void exec_child(const std::string& program, const std::vector<std::string>& arguments,
                             const run_options& options, int out_fd, int err_fd) {
  // Without a controlling terminal of their own the programs behave the same whoever runs
  // the tests; the terminal tests give them one on purpose.
  if (::setsid() < 0 || ::chdir(options.directory.c_str()) != 0) _exit(126);
  if (options.file_size_limit) {
    const rlimit limit{*options.file_size_limit, *options.file_size_limit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    // As a shell leaves it: the program itself must keep the limit from ending it.
    (void)::signal(SIGXFSZ, SIG_DFL);
  }
  if (options.umask) ::umask(*options.umask);
  // A program a test ends with a signal such as SIGQUIT leaves no core file among the files
  // the test looks at.
  const rlimit no_core{0, 0};
  if (::setrlimit(RLIMIT_CORE, &no_core) != 0) _exit(126);
  // Closed on exec: the program gets the standard streams and no other descriptor.
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
    _exit(126);
  }
  // Set last: the descriptors above are taken first. Those the test runner left open go,
  // so that the limit is the program's own.
  if (options.open_file_limit) {
    rlimit current{};
    if (::getrlimit(RLIMIT_NOFILE, &current) != 0) _exit(126);
    for (rlim_t fd = 3; fd < current.rlim_cur && fd < 65536; ++fd) {
      (void)::close(static_cast<int>(fd));
    }
    const rlimit limit{options.open_file_limit->first, options.open_file_limit->second};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> environment = shim_environment(options);
  for (const auto& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
  ::execv(program.c_str(), argv.data());
  _exit(127);
}

// Collects both outputs until they close, or until the time limit, when the child's
// session is killed and what is still open is left.
void drain(int out_fd, int err_fd, run_result& result, pid_t child,
           std::optional<std::chrono::milliseconds> time_limit) {
  // Both pipes are watched together: reading one to its end first could leave the child blocked on
  // the other once that is full.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buffer[65536];
  const auto deadline =
      std::chrono::steady_clock::now() + time_limit.value_or(std::chrono::milliseconds::zero());
  while (open_count > 0) {
    int patience = -1;
    if (time_limit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Held at zero or above, since poll takes a negative timeout as waiting forever.
      patience = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    const int ready = ::poll(fds, 2, patience);
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    // Only possible with a time limit. The child leads its own process group since setsid, so the
    // negative id reaches its descendants in that group too. The caller's wait_for() then gives
    // 128 + 9 = 137.
    if (ready == 0) {
      (void)::kill(-child, SIGKILL);
      for (pollfd& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
      }
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed pipe is marked by -1, which poll skips. Any event leads to a read, as a hang-up
      // may still have data before it.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

int wait_for(pid_t process) {
  int status = 0;
  while (::waitpid(process, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  // The sum follows the shell's convention: an end by SIGKILL gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool wait_for_file(const fs::path& path) {
  for (int tries = 0; tries < 2000; ++tries) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

run_result run(const std::string& program, const std::vector<std::string>& arguments,
               const run_options& options) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) fail("pipe");
  const pid_t child = ::fork();
  if (child < 0) fail("fork");
  if (child == 0) exec_child(program, arguments, options, out_pipe[1], err_pipe[1]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's writing ends had to be closed first, or the pipes would never report their end.
  // Draining comes before waiting because a child with a full pipe cannot exit.
  run_result result;
  drain(out_pipe[0], err_pipe[0], result, child, options.time_limit);
  result.status = wait_for(child);
  return result;
}

pid_t start(const std::string& program, const std::vector<std::string>& arguments,
            const run_options& options, const fs::path& output) {
  // Opened in the parent, so a relative path counts from the test's directory, not from
  // options.directory, and a failure throws here. Opening a fifo waits until it has a reader.
  const int out_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd < 0) fail("open " + output.string());
  const pid_t child = ::fork();
  if (child < 0) fail("fork");
  // Standard error goes to the same place as standard output.
  if (child == 0) exec_child(program, arguments, options, out_fd, out_fd);
  ::close(out_fd);
  return child;
}

void cut_with_coreutils(const fs::path& directory, const std::string& stem, const std::string& data,
                        std::size_t piece_size) {
  const fs::path whole = directory / (stem + ".whole");
  write_file(whole, data);
  const run_result cut = run("/usr/bin/split",
                             {"-b", std::to_string(piece_size), "-d", "-a", "3",
                              "--numeric-suffixes=1", whole.filename(), stem + "."},
                             {directory});
  // Removed before the status is looked at, so the helper file is gone after a failed cut as well.
  fs::remove(whole);
  if (cut.status != 0) throw std::runtime_error("split failed: " + cut.err);
}

std::map<std::string, std::string> write_f_and_its_pieces(const fs::path& dir,
                                                          const std::string& data,
                                                          const std::vector<std::string>& results) {
  fs::create_directory(dir / "work");
  write_file(dir / "f", data);
  cut_with_coreutils(dir, "f", data, 102400);
  auto expected = tree(dir);
  // Each name must be f or an existing piece; the lookup would quietly add an empty entry for
  // another.
  for (const std::string& name : results) expected["work/" + name] = expected[name];
  return expected;
}

std::string banner(const std::string& program) {
  return "Quarmel " QUARMEL_VERSION
         " - split a file into numbered pieces, or join them back\n"
         "Usage: " +
         program +
         " -s <file> <size> | -j <file>.001 | -J <file>.001\n"
         "\n"
         "  -s  cut <file> into pieces of <size>: a number and M, K or B (MiB, KiB, bytes)\n"
         "\n"
         "  -j  join <file>.001, <file>.002, ... (or .000, ...) back into <file>\n"
         "      in the current directory; -J replaces an existing <file>\n"
         "\n"
         "Examples: " +
         program +
         " -s hugefile.bin 15M\n"
         "          " +
         program +
         " -j hugefile.bin.001\n"
         "\n";
}

file_flag::file_flag(const fs::path& program, const fs::path& entry, char letter)
    : chattr(program), path(entry), flag(1, letter) {
  set = run(chattr, {"+" + flag, path.string()}).status == 0;
}

file_flag::~file_flag() {
  // A flag left set only keeps the scratch entry from being removed.
  try {
    if (set) run(chattr, {"-" + flag, path.string()});
  } catch (const std::exception& error) {
    std::fprintf(stderr, "cannot clear the flag %s of %s: %s\n", flag.c_str(), path.c_str(),
                 error.what());
  }
}
