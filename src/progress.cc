#include "progress.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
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

namespace {

constexpr int answer_patience_ms = 1000;

// ---- The terminal layer: find the cursor, write at a cell without moving it.

bool terminal_reports_cursor() {
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

// The controlling terminal, also when standard output is redirected; not open when there
// is none or the join runs in the background, where its input belongs to the shell.
file_descriptor open_terminal() {
  if (!terminal_reports_cursor()) return {};
  file_descriptor terminal(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal.is_open() || ::tcgetpgrp(terminal.get()) != ::getpgrp()) return {};
  return terminal;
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

// Finds the report "ESC [ row ; column R" in what the terminal sent; keys typed before
// the report are passed over.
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

std::uint16_t columns_from(int terminal, std::uint16_t column) {
  winsize size{};
  if (::ioctl(terminal, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
    return static_cast<std::uint16_t>(UINT16_MAX - column);  // no width known: no clipping
  }
  return size.ws_col > column ? static_cast<std::uint16_t>(size.ws_col - column) : 0;
}

// Writes `text` at `offset` cells past the start column, unless those cells show it
// already: terminal writes cost far more than a chunk's copy. The cursor stays put.
void draw(progress_line& line, std::size_t offset, std::string_view text) {
  if (offset >= line.width) return;
  text = text.substr(0, line.width - offset);
  if (line.shown.size() < offset + text.size()) line.shown.resize(offset + text.size(), '\0');
  if (line.shown.compare(offset, text.size(), text) == 0) return;
  line.shown.replace(offset, text.size(), text);

  // What the join printed so far must be on the screen before the line is drawn.
  std::fflush(stdout);
  std::array<char, 32> move{};
  const int move_length = std::snprintf(move.data(), move.size(),
                                        "\x1b"
                                        "7\x1b[%u;%zuH",
                                        line.row + 1U, line.start_column + offset + 1);
  std::string& sequence = line.sequence;
  sequence.assign(move.data(), static_cast<std::size_t>(move_length));
  sequence.append(text);
  sequence.append(
      "\x1b"
      "8");
  // A write that fails leaves the screen as it was; the join goes on regardless.
  (void)write_all(line.terminal.get(), sequence);
}

// ---- The line's texts.

// A name may hold control characters; on the terminal they would act, not show.
void make_printable(char* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) text[i] = '?';
  }
}

std::size_t formatted_length(int result, std::size_t capacity) {
  if (result < 0) return 0;
  return std::min(static_cast<std::size_t>(result), capacity - 1);
}

int piece_percentage(std::int64_t copied, std::int64_t piece_size) {
  // copied * 100 overflows 64 bits for pieces beyond 92 PB; the wide product never does.
  __extension__ using wide = unsigned __int128;
  const wide percent =
      wide(static_cast<std::uint64_t>(copied)) * 100U / static_cast<std::uint64_t>(piece_size);
  return static_cast<int>(percent);
}

}  // namespace

std::optional<cursor_position> query_cursor(int terminal, int patience_ms) {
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
  if (write_all(terminal, "\x1b[6n")) cursor = await_cursor_report(terminal, patience_ms);
  // Nothing more can be done if the terminal refuses its own earlier settings.
  (void)::tcsetattr(terminal, TCSANOW, &saved);
  return cursor;
}

progress_line progress_start() {
  std::fputs("\n", stdout);
  std::fflush(stdout);
  progress_line line;
  file_descriptor terminal = open_terminal();
  if (!terminal.is_open()) return line;
  const std::optional<cursor_position> cursor = query_cursor(terminal.get(), answer_patience_ms);
  // On the top row there is no row above the cursor to draw on.
  if (!cursor || cursor->row == 0) return line;
  line.row = static_cast<std::uint16_t>(cursor->row - 1);
  line.start_column = cursor->column;
  line.width = columns_from(terminal.get(), line.start_column);
  line.terminal = std::move(terminal);
  return line;
}

void progress_piece(progress_line& line, std::string_view shown_name) {
  if (!line.terminal.is_open()) return;
  std::array<char, 64> text{};
  const int result = std::snprintf(text.data(), text.size(), "Processing file `%.*s'...",
                                   static_cast<int>(shown_name.size()), shown_name.data());
  const std::size_t length = formatted_length(result, text.size());
  make_printable(text.data(), length);
  line.piece_text_length = static_cast<std::uint16_t>(length);
  draw(line, 0, {text.data(), length});
}

void progress_chunk(progress_line& line, std::int64_t copied, std::int64_t piece_size,
                    std::int64_t earlier_pieces, std::int64_t total_size) {
  if (!line.terminal.is_open() || piece_size <= 0) return;
  std::array<char, 16> piece{};
  const std::size_t piece_length = formatted_length(
      std::snprintf(piece.data(), piece.size(), "% 4d%%", piece_percentage(copied, piece_size)),
      piece.size());
  draw(line, line.piece_text_length, {piece.data(), piece_length});

  // Pieces that were all empty when counted have no overall share to show.
  if (total_size <= 0) return;
  const double overall = (static_cast<double>(earlier_pieces) + static_cast<double>(copied)) *
                         100.0 / static_cast<double>(total_size);
  std::array<char, 32> whole{};
  const std::size_t whole_length = formatted_length(
      std::snprintf(whole.data(), whole.size(), "% 4.0f%%", overall), whole.size());
  draw(line, line.piece_text_length + piece_length, {whole.data(), whole_length});
}
