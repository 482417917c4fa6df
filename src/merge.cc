#include "merge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "copy.h"
#include "func.h"
#if QUARMEL_CONSOLE
#include "progress.h"
#endif

namespace {

constexpr int last_piece_number = 999;

// ---- The three hand-over points: the console build draws its progress line there, the
// plain build prints one line per piece.

#if QUARMEL_CONSOLE
using join_display = progress_line;
join_display at_start_point() {
  return progress_start();
}
void at_piece_point(join_display& display, const std::string& shown_name) {
  progress_piece(display, shown_name);
}
void at_chunk_point(join_display& display, std::int64_t copied, std::int64_t piece_size,
                    std::int64_t earlier, std::int64_t total) {
  progress_chunk(display, copied, piece_size, earlier, total);
}
#else
struct join_display {};
join_display at_start_point() {
  return {};
}
void at_piece_point(join_display&, const std::string& shown_name) {
  std::printf("Processing file `%s'...\n", shown_name.c_str());
}
void at_chunk_point(join_display&, std::int64_t, std::int64_t, std::int64_t, std::int64_t) {}
#endif

// ---- The merged file is written under a temporary name and named only when whole.

// Kept where a signal handler can reach it, so an interrupted join leaves nothing behind.
constexpr char pending_template[] = ".quarmel-join-XXXXXX";
char pending_name[sizeof pending_template];
volatile std::sig_atomic_t pending = 0;
constexpr int interrupting_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};

extern "C" void remove_pending_and_die(int signal_number) {
  if (pending != 0) ::unlink(pending_name);
  // The handler was reset on entry; the signal, blocked while it runs, then ends the process.
  ::raise(signal_number);
}

sigset_t interrupting_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : interrupting_signals) sigaddset(&set, signal_number);
  return set;
}

void remove_pending_on_interrupt() {
  struct sigaction action {};
  action.sa_handler = remove_pending_and_die;
  action.sa_flags = static_cast<int>(SA_RESETHAND);
  action.sa_mask = interrupting_signal_set();
  for (const int signal_number : interrupting_signals) {
    struct sigaction previous {};
    // A signal the caller chose to ignore stays ignored.
    if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
      (void)::sigaction(signal_number, &action, nullptr);
    }
  }
}

// Removes the temporary file when the join stops before the file got its name.
struct pending_file_guard {
  pending_file_guard() = default;
  pending_file_guard(const pending_file_guard&) = delete;
  pending_file_guard& operator=(const pending_file_guard&) = delete;
  ~pending_file_guard() {
    if (pending != 0) ::unlink(pending_name);
    pending = 0;
  }
};

// Creates the temporary file in the current directory, with the mode a new file gets.
file_descriptor create_pending_file() {
  remove_pending_on_interrupt();
  const sigset_t blocked = interrupting_signal_set();
  sigset_t previous;
  (void)::sigprocmask(SIG_BLOCK, &blocked, &previous);
  std::memcpy(pending_name, pending_template, sizeof pending_template);
  file_descriptor file(::mkostemp(pending_name, O_CLOEXEC));
  if (file.is_open()) pending = 1;
  (void)::sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (!file.is_open()) return file;

  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(file.get(), 0666 & ~mask) != 0) return file_descriptor();
  return file;
}

enum class naming { named, name_taken, failed };

// Gives the finished file its name: with `overwrite` it replaces what is there in one step;
// without, an entry that appeared under the name in the meantime is never replaced.
naming give_final_name(const std::string& merged_name, bool overwrite) {
  if (overwrite) {
    if (::rename(pending_name, merged_name.c_str()) != 0) return naming::failed;
    pending = 0;
    return naming::named;
  }
  if (::renameat2(AT_FDCWD, pending_name, AT_FDCWD, merged_name.c_str(), RENAME_NOREPLACE) == 0) {
    pending = 0;
    return naming::named;
  }
  if (errno == EEXIST) return naming::name_taken;
  if (errno != EINVAL && errno != ENOSYS) return naming::failed;
  // Without no-replace renames a hard link still refuses an existing name; the guard then
  // removes the temporary name.
  if (::link(pending_name, merged_name.c_str()) == 0) return naming::named;
  return errno == EEXIST ? naming::name_taken : naming::failed;
}

void report_cannot_open(const std::string& merged_name) {
  std::printf("Could not open \"%s\" ", merged_name.c_str());
  report_system_error("");
}

void report_name_taken(const std::string& merged_name) {
  std::printf("%s already exists! Aborting...\n", merged_name.c_str());
}

// ---- Finding the run of pieces.

struct piece_run {
  int count = 0;
  std::int64_t total_size = 0;
};

// Scans every number up to the last for a gapless run of regular files.
std::optional<piece_run> find_pieces(const std::string& stem, int first_number) {
  piece_run run;
  std::string first_missing;
  for (int number = first_number; number <= last_piece_number; ++number) {
    const std::string name = piece_name(stem, number);
    struct stat status {};
    if (::stat(name.c_str(), &status) != 0) {
      if (number == first_number) {
        std::printf("Can't open %s\n", name.c_str());
        return std::nullopt;
      }
      if (first_missing.empty()) first_missing = name;
      continue;
    }
    if (!S_ISREG(status.st_mode)) {
      std::printf("Can't open `%s'\n", name.c_str());
      return std::nullopt;
    }
    if (!first_missing.empty()) {
      std::printf("Missing file `%s' !\n", first_missing.c_str());
      return std::nullopt;
    }
    ++run.count;
    run.total_size += status.st_size;
  }
  return run;
}

// ---- Copying.

enum class piece_outcome { whole, short_read, write_failed };

struct join_progress {
  join_display& display;
  std::int64_t earlier_pieces;
  std::int64_t total_size;
};

// Copies one piece of `size` bytes, never more than that even if it grew since.
piece_outcome copy_piece(copy_stream& stream, std::int64_t size, join_progress& progress) {
  std::int64_t copied = 0;
  while (copied < size) {
    const auto wanted =
        static_cast<std::size_t>(std::min<std::int64_t>(copy_chunk_size, size - copied));
    const chunk_result chunk = copy_chunk(stream, wanted);
    if (chunk.write_error != 0) {
      errno = chunk.write_error;
      return piece_outcome::write_failed;
    }
    copied += static_cast<std::int64_t>(chunk.count);
    at_chunk_point(progress.display, copied, size, progress.earlier_pieces, progress.total_size);
    if (chunk.at_end) {
      std::printf("EOF reached and bytes_read=%zu\n",
                  last_read_count(static_cast<std::uint64_t>(copied)));
      return piece_outcome::short_read;
    }
    if (chunk.read_error != 0) {
      std::printf("Ouch: errno = %d", chunk.read_error);
      return piece_outcome::short_read;
    }
  }
  return piece_outcome::whole;
}

// Copies the run into `merged`; returns whether every piece was whole, or nothing when
// the join must stop (it has said why).
std::optional<bool> copy_pieces(const std::string& stem, int first_number, const piece_run& run,
                                int merged, char* buffer) {
  join_display display = at_start_point();
  join_progress progress{display, 0, run.total_size};
  bool all_whole = true;
  for (int number = first_number; number < first_number + run.count; ++number) {
    const std::string name = piece_name(stem, number);
    at_piece_point(display, shorten_path(name));
    struct stat status {};
    if (::stat(name.c_str(), &status) != 0) {
      report_system_error("Unable to open input file");
      return std::nullopt;
    }
    const file_descriptor piece = open_for_reading(name.c_str());
    if (!piece.is_open()) {
      report_system_error("Unable to open input file");
      return std::nullopt;
    }
    copy_stream stream{.from = piece.get(), .to = merged, .buffer = buffer};
    const piece_outcome outcome = copy_piece(stream, status.st_size, progress);
    if (outcome == piece_outcome::write_failed) {
      report_system_error("error writing output file");
      return std::nullopt;
    }
    all_whole = all_whole && outcome == piece_outcome::whole;
    progress.earlier_pieces += status.st_size;
  }
  return all_whole;
}

}  // namespace

std::optional<first_piece_name> read_first_piece_name(std::string_view name) {
  const std::size_t n = name.size();
  if (n < 4 || name[n - 4] != '.' || (name.back() != '0' && name.back() != '1')) {
    return std::nullopt;
  }
  return first_piece_name{.stem = name.substr(0, n - 4), .number = name.back() - '0'};
}

int merge(const char* first_piece, bool overwrite) {
  const copy_buffer buffer = take_copy_buffer();

  const std::optional<first_piece_name> given = read_first_piece_name(first_piece);
  if (!given) {
    std::fputs("Erroneous filename. Please supply the extension.\nMust end with .000 or .001\n",
               stdout);
    return 1;
  }
  const int first_number = given->number;
  const std::string stem(given->stem);
  const std::string merged_name = strip_path(stem);

  const std::optional<piece_run> run = find_pieces(stem, first_number);
  if (!run) return 1;
  std::printf("Creating merged file `%s`.\nComplete size: %" PRId64 " in %d files.\n",
              merged_name.c_str(), run->total_size, run->count);

  struct stat status {};
  if (!overwrite && ::lstat(merged_name.c_str(), &status) == 0) {
    report_name_taken(merged_name);
    return 1;
  }
  if (merged_name.empty()) {
    errno = ENOENT;
    report_cannot_open(merged_name);
    return 1;
  }

  const pending_file_guard guard;
  file_descriptor merged = create_pending_file();
  if (!merged.is_open()) {
    report_cannot_open(merged_name);
    return 1;
  }
  const std::optional<bool> all_whole =
      copy_pieces(stem, first_number, *run, merged.get(), buffer.get());
  if (!all_whole) return 1;
  if (merged.close() != 0) {
    report_system_error("error writing output file");
    return 1;
  }
  switch (give_final_name(merged_name, overwrite)) {
    case naming::named:
      break;
    case naming::name_taken:
      report_name_taken(merged_name);
      return 1;
    case naming::failed:
      report_cannot_open(merged_name);
      return 1;
  }
  std::fputs("Done!\n", stdout);
  return *all_whole ? 0 : 1;
}
