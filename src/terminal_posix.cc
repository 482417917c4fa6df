// What POSIX systems offer beneath the row: the controlling terminal, its cursor asked with
// an escape sequence and its answer read back, its width, and writes at a cell with the
// cursor saved and restored around them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "signals.h"
#include "terminal.h"

namespace {

bool terminal_reports_cursor() {
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

std::int64_t now_ms() {
  timespec now{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// Reads a number of 1 to 65536 at `at`, which it moves past the digits.
std::optional<std::uint16_t> read_coordinate(const char*& at, const char* end) {
  unsigned value = 0;
  const auto [past, error] = std::from_chars(at, end, value);
  if (error != std::errc{} || value == 0 || value > 65536) return std::nullopt;
  at = past;
  return static_cast<std::uint16_t>(value - 1);
}

// Whether this process runs in the background of `terminal`, its controlling terminal, whose
// input then belongs to the shell: the shell would read the answer as keys typed. A
// terminal that controls none of this process's jobs has no background.
bool in_background_of(int terminal) {
  const pid_t foreground = ::tcgetpgrp(terminal);
  return foreground >= 0 ? foreground != ::getpgrp() : errno != ENOTTY;
}

// Where the terminal cannot tell, it is taken to hold some: no key may be lost.
bool holds_unread_input(int terminal) {
  int count = 0;
  return ::ioctl(terminal, FIONREAD, &count) != 0 || count > 0;
}

// The most that one question reads while it awaits its answer; what comes after waits
// in the terminal's input.
constexpr std::size_t most_received = 4096;

}  // namespace

// A question to the terminal, from the moment it is asked until it is over: the terminal
// quiet and every signal held, and what came from the terminal so far.
struct awaited_answer {
  file_descriptor terminal;
  termios saved{};
  sigset_t signals_before{};
  std::int64_t asked_ms = 0;
  std::int64_t grace_end_ms = 0;
  std::string received;
  /// The question went out and its answer has not come yet.
  bool awaiting = false;
};

namespace {

// Reads what the terminal sends until the answer is among it or `deadline_ms` has come,
// and reads once what is there already when it has.
std::optional<cursor_report> read_answer(awaited_answer& asked, std::int64_t deadline_ms) {
  for (;;) {
    if (std::optional<cursor_report> report = find_cursor_report(asked.received)) {
      asked.awaiting = false;
      return report;
    }
    if (asked.received.size() >= most_received) return std::nullopt;
    pollfd wait_for{.fd = asked.terminal.get(), .events = POLLIN, .revents = 0};
    const std::int64_t left = std::max<std::int64_t>(deadline_ms - now_ms(), 0);
    const int ready = ::poll(&wait_for, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    std::array<char, 256> bytes{};
    const ssize_t count = ::read(asked.terminal.get(), bytes.data(),
                                 std::min(bytes.size(), most_received - asked.received.size()));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::nullopt;
    asked.received.append(bytes.data(), static_cast<std::size_t>(count));
  }
}

// What came from the terminal other than the answer: keys typed meanwhile.
std::string keys_in(const awaited_answer& asked) {
  const std::optional<cursor_report> report = find_cursor_report(asked.received);
  if (!report) return asked.received;
  return asked.received.substr(0, report->start) + asked.received.substr(report->end);
}

// Puts `keys` back into the terminal's input, as if typed now, where the system lets a
// program do so (Linux only lets the administrator since 6.2, unless told otherwise).
void put_back(int terminal, std::string_view keys) {
#ifdef TIOCSTI
  for (const char key : keys) {
    if (::ioctl(terminal, TIOCSTI, &key) != 0) return;
  }
#else
  (void)terminal;
  (void)keys;
#endif
}

// Ends the question: the terminal as it was, the keys back in it, the signals let through.
void end_question(awaited_answer& asked) {
  // Nothing more can be done if the terminal refuses its own earlier settings.
  (void)::tcsetattr(asked.terminal.get(), TCSANOW, &asked.saved);
  put_back(asked.terminal.get(), keys_in(asked));
  (void)::pthread_sigmask(SIG_SETMASK, &asked.signals_before, nullptr);
}

// Sets the terminal quiet, with every signal held, and asks where its cursor is; nothing,
// with the terminal and the signals as they were, when it cannot be asked.
late_answer ask_cursor(int terminal, answer_wait wait) {
  // A job resumed in the background still holds the terminal it opened in the foreground.
  // Keys typed ahead belong to the program that reads the terminal next.
  if (in_background_of(terminal) || holds_unread_input(terminal)) return {};
  auto setting_up = std::make_unique<awaited_answer>();
  awaited_answer& asked = *setting_up;
  asked.terminal = file_descriptor(::fcntl(terminal, F_DUPFD_CLOEXEC, 0));
  if (!asked.terminal.is_open() || ::tcgetattr(terminal, &asked.saved) != 0) return {};
  sigset_t all;
  (void)::sigfillset(&all);
  if (::pthread_sigmask(SIG_BLOCK, &all, &asked.signals_before) != 0) return {};
  termios quiet = asked.saved;
  // The answer must neither wait for a newline nor show up on the screen.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  quiet.c_cc[VMIN] = 0;
  quiet.c_cc[VTIME] = 0;
  if (::tcsetattr(terminal, TCSANOW, &quiet) != 0) {
    (void)::pthread_sigmask(SIG_SETMASK, &asked.signals_before, nullptr);
    return {};
  }
  // From here on the deleter puts the terminal and the signals back.
  late_answer question(setting_up.release());
  // A line typed but not yet ended counts as input only once the terminal stops waiting
  // for its end.
  if (holds_unread_input(terminal) || !write_all(terminal, "\x1b[6n")) return {};
  asked.awaiting = true;
  asked.asked_ms = now_ms();
  asked.grace_end_ms = asked.asked_ms + wait.grace_ms;
  return question;
}

}  // namespace

file_descriptor open_terminal() {
  if (!terminal_reports_cursor()) return {};
  file_descriptor terminal(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  // A job started in the background gets no line; one moved there later keeps the
  // terminal it opened, and query_cursor() asks nothing while it is there.
  if (!terminal.is_open() || in_background_of(terminal.get())) return {};
  return terminal;
}

std::optional<cursor_report> find_cursor_report(std::string_view received) {
  for (std::size_t start = received.find("\x1b["); start != std::string_view::npos;
       start = received.find("\x1b[", start + 1)) {
    const char* at = received.data() + start + 2;
    const char* end = received.data() + received.size();
    const auto row = read_coordinate(at, end);
    if (!row || at == end || *at++ != ';') continue;
    const auto column = read_coordinate(at, end);
    if (column && at != end && *at == 'R') {
      return cursor_report{.cursor = {*row, *column},
                           .start = start,
                           .end = static_cast<std::size_t>(at + 1 - received.data())};
    }
  }
  return std::nullopt;
}

bool output_is_on_terminal() {
  return ::isatty(STDOUT_FILENO) == 1 && ::tcgetsid(STDOUT_FILENO) == ::getsid(0);
}

bool output_is_a_pipe() {
  struct stat status {};
  return ::fstat(STDOUT_FILENO, &status) == 0 &&
         (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

// The handlers are there from the start; what they noted before the row is of no concern.
void note_screen_changes() {
  (void)terminal_signals_since_asked();
}

screen_changes screen_changes_since_asked() {
  const terminal_signals_seen seen = terminal_signals_since_asked();
  return {.stopped = seen.stopped, .resumed = seen.resumed, .resized = seen.resized};
}

void awaited_answer_deleter::operator()(awaited_answer* asked) const noexcept {
  if (asked->awaiting) (void)read_answer(*asked, asked->grace_end_ms);
  end_question(*asked);
  delete asked;
}

void take_late_answer(late_answer& late) {
  if (!late) return;
  const std::int64_t now = now_ms();
  if (read_answer(*late, now) || now >= late->grace_end_ms) late.reset();
}

std::optional<cursor_position> query_cursor(int terminal, answer_wait wait, late_answer& late) {
  late_answer asked = ask_cursor(terminal, wait);
  if (!asked) return std::nullopt;
  const std::optional<cursor_report> report =
      read_answer(*asked, asked->asked_ms + wait.patience_ms);
  if (!report) {
    late = std::move(asked);
    return std::nullopt;
  }
  // Keys that came meanwhile wait for the next program, and the line is not drawn: their
  // echo would move the screen under it.
  const bool keys_came = report->end - report->start != asked->received.size();
  asked.reset();
  if (keys_came) return std::nullopt;
  return report->cursor;
}

std::uint16_t columns_from(int terminal, std::uint16_t column) {
  winsize size{};
  if (::ioctl(terminal, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
    return static_cast<std::uint16_t>(UINT16_MAX - column);
  }
  return size.ws_col > column ? static_cast<std::uint16_t>(size.ws_col - column) : 0;
}

void write_at(int terminal, cursor_position at, std::string_view text, std::string& scratch) {
  // Save the cursor, move to the cell, write, and put the cursor back.
  std::array<char, 32> move{};
  const int move_length = std::snprintf(move.data(), move.size(),
                                        "\x1b"
                                        "7\x1b[%u;%uH",
                                        at.row + 1U, at.column + 1U);
  scratch.assign(move.data(), static_cast<std::size_t>(move_length));
  scratch.append(text);
  scratch.append(
      "\x1b"
      "8");
  (void)write_all(terminal, scratch);
}

void erase_from(int terminal, cursor_position at, std::string& scratch) {
  write_at(terminal, at, "\x1b[J", scratch);
}
