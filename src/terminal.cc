#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Set when the process is resumed after a stop.
volatile sig_atomic_t resumed = 0;

extern "C" void note_resumed(int /*signal_number*/) {
  resumed = 1;
}

bool terminal_reports_cursor() {
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

// Holds every signal back while the terminal's input mode is changed, so that no signal
// can end the program with echo left off.
class signals_held {
 public:
  signals_held() {
    sigset_t all;
    sigfillset(&all);
    held_ = ::pthread_sigmask(SIG_BLOCK, &all, &previous_) == 0;
  }
  ~signals_held() {
    if (held_) (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  signals_held(const signals_held&) = delete;
  signals_held& operator=(const signals_held&) = delete;

 private:
  sigset_t previous_{};
  bool held_ = false;
};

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

// Where the terminal cannot tell, it is taken to hold some: no key may be lost.
bool holds_unread_input(int terminal) {
  int count = 0;
  return ::ioctl(terminal, FIONREAD, &count) != 0 || count > 0;
}

std::optional<cursor_position> await_cursor_report(int terminal, int patience_ms) {
  std::array<char, 256> received{};
  std::size_t filled = 0;
  const std::int64_t deadline = now_ms() + patience_ms;
  for (std::int64_t left = patience_ms; left > 0 && filled < received.size();
       left = deadline - now_ms()) {
    pollfd wait_for{.fd = terminal, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&wait_for, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t count = ::read(terminal, received.data() + filled, received.size() - filled);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::nullopt;
    filled += static_cast<std::size_t>(count);
    if (received[filled - 1] != 'R') continue;
    if (auto cursor = parse_cursor_report({received.data(), filled})) return cursor;
  }
  return std::nullopt;
}

}  // namespace

file_descriptor open_terminal() {
  if (!terminal_reports_cursor()) return {};
  file_descriptor terminal(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  // In the background the terminal's input belongs to the shell.
  if (!terminal.is_open() || ::tcgetpgrp(terminal.get()) != ::getpgrp()) return {};
  return terminal;
}

std::optional<cursor_position> parse_cursor_report(std::string_view received) {
  for (std::size_t start = received.rfind("\x1b["); start != std::string_view::npos;
       start = start == 0 ? std::string_view::npos : received.rfind("\x1b[", start - 1)) {
    const char* at = received.data() + start + 2;
    const char* end = received.data() + received.size();
    const auto row = read_coordinate(at, end);
    if (!row || at == end || *at++ != ';') continue;
    const auto column = read_coordinate(at, end);
    if (column && at != end && *at == 'R') return cursor_position{*row, *column};
  }
  return std::nullopt;
}

bool output_is_on_terminal() {
  return ::isatty(STDOUT_FILENO) == 1 && ::tcgetsid(STDOUT_FILENO) == ::getsid(0);
}

void note_resumptions() {
  struct sigaction action {};
  action.sa_handler = note_resumed;
  action.sa_flags = SA_RESTART;
  // Without the handler the line stays where it was after a stop; the join is the same.
  (void)::sigemptyset(&action.sa_mask);
  (void)::sigaction(SIGCONT, &action, nullptr);
}

bool resumed_since_asked() {
  const bool was_resumed = resumed != 0;
  resumed = 0;
  return was_resumed;
}

std::optional<cursor_position> query_cursor(int terminal, int patience_ms) {
  // Keys typed ahead belong to the program that reads the terminal next.
  if (holds_unread_input(terminal)) return std::nullopt;
  termios saved{};
  if (::tcgetattr(terminal, &saved) != 0) return std::nullopt;
  const signals_held held;
  termios quiet = saved;
  // The answer must neither wait for a newline nor show up on the screen.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  quiet.c_cc[VMIN] = 0;
  quiet.c_cc[VTIME] = 0;
  if (::tcsetattr(terminal, TCSANOW, &quiet) != 0) return std::nullopt;
  std::optional<cursor_position> cursor;
  // A line typed but not yet ended counts as input only once the terminal stops waiting
  // for its end.
  if (!holds_unread_input(terminal) && write_all(terminal, "\x1b[6n")) {
    cursor = await_cursor_report(terminal, patience_ms);
  }
  // Nothing more can be done if the terminal refuses its own earlier settings.
  (void)::tcsetattr(terminal, TCSANOW, &saved);
  return cursor;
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
