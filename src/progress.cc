#include "progress.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include "names.h"
#include "platform_config.h"
#include "utf8.h"

namespace {

struct wide_number {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
};

// The 128-bit product from four products of 32-bit halves, none of which can overflow.
wide_number multiply_in_halves(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t half = 0xffffffffU;
  const std::uint64_t a_low = a & half;
  const std::uint64_t a_high = a >> 32;
  const std::uint64_t b_low = b & half;
  const std::uint64_t b_high = b >> 32;
  const std::uint64_t low_low = a_low * b_low;
  const std::uint64_t low_high = a_low * b_high;
  const std::uint64_t high_low = a_high * b_low;
  const std::uint64_t middle = (low_low >> 32) + (low_high & half) + (high_low & half);
  return {.high = a_high * b_high + (low_high >> 32) + (high_low >> 32) + (middle >> 32),
          .low = (middle << 32) | (low_low & half)};
}

std::size_t formatted_length(int result, std::size_t capacity) {
  if (result < 0) return 0;
  return std::min(static_cast<std::size_t>(result), capacity - 1);
}

int piece_percentage(std::int64_t copied, std::int64_t piece_size) {
  // copied * 100 overflows 64 bits for pieces beyond 92 PB; the exact product never does.
  return static_cast<int>(multiply_divide(static_cast<std::uint64_t>(copied), 100,
                                          static_cast<std::uint64_t>(piece_size)));
}

// Takes "<doing> `<display name>'..." as the text of the piece, which the figures follow. The
// name is shortened as the terminal shows it, with its control characters as marks, so
// that no cut falls inside a character.
void take_piece_text(progress_line& line, std::string_view piece_name) {
  line.piece_text = line.layout.doing;
  line.piece_text += " `";
  line.piece_text += shorten_path(shown_on_terminal(piece_name));
  line.piece_text += "'...";
}

// The piece's percentage and the whole operation's beside it into `figures`; gives their
// lengths.
struct figure_lengths {
  std::size_t piece = 0;
  std::size_t both = 0;
};

template <std::size_t size>
figure_lengths format_percentages(std::array<char, size>& figures, const copy_position& at) {
  figure_lengths lengths;
  lengths.piece = formatted_length(
      std::snprintf(figures.data(), size, "% 4d%%", piece_percentage(at.copied, at.piece_size)),
      size);
  lengths.both = lengths.piece;
  // Pieces that were all empty when counted have no overall share to show.
  if (at.total_size > 0) {
    const double overall =
        (static_cast<double>(at.earlier_pieces) + static_cast<double>(at.copied)) * 100.0 /
        static_cast<double>(at.total_size);
    lengths.both += formatted_length(
        std::snprintf(figures.data() + lengths.piece, size - lengths.piece, "% 4.0f%%", overall),
        size - lengths.piece);
  }
  return lengths;
}

// Draws the figures after the piece text: where the piece's figure changed, all go in one
// write, since a write costs more than its bytes.
void draw_figures(progress_line& line, std::string_view figures, std::size_t piece_length) {
  const std::size_t piece_offset = line.piece_text.size();
  if (line.row.shows(piece_offset, figures.substr(0, piece_length))) {
    line.row.write(piece_offset + piece_length, figures.substr(piece_length));
  } else {
    line.row.write(piece_offset, figures);
  }
}

// What follows the percentages: nothing, the rate and the time left, or while the last
// bytes are written out, that and the time left.
enum class line_tail { none, rate, writing_out };

// The rate since the start at which the bytes reached their medium, and the time left at
// it, in a text of a fixed width, appended to `figures` after `length` bytes; gives the new
// length, the same where nothing is known yet or where the line would not fit. Bytes still
// going out count as not yet copied: the medium's pace is what the time left depends on.
// While the last bytes are written out, "writing out" stands for the rate, and alone where
// the rate is not known yet or the time left does not fit.
template <std::size_t size>
std::size_t append_rate(const progress_line& line, std::array<char, size>& figures,
                        std::size_t length, const copy_position& at, line_tail tail,
                        std::chrono::steady_clock::time_point now) {
  const auto fits = [&](std::size_t added) {
    return line.row.fits(cells_of(line.piece_text) + length + added);
  };
  const double seconds = std::chrono::duration<double>(now - line.started).count();
  const std::int64_t out = at.earlier_pieces + at.copied - at.going_out;
  if (seconds > 0 && out > 0) {
    const double per_second = static_cast<double>(out) / seconds;
    // To the nearest second: the time left shown is then half a second off at most.
    const auto left_ms =
        static_cast<long long>(static_cast<double>(at.total_size - out) * 1000.0 / per_second);
    const long long left = (left_ms + 500) / 1000;
    char rate[16];
    if (tail == line_tail::writing_out) {
      std::snprintf(rate, sizeof rate, "%13s", "writing out");
    } else {
      std::snprintf(rate, sizeof rate, "%7.1f MiB/s", per_second / 1048576.0);
    }
    const std::size_t added = formatted_length(
        std::snprintf(figures.data() + length, size - length, "  %s  %2lld:%02lld:%02lld left",
                      rate, std::min(left / 3600, 99LL), left / 60 % 60, left % 60),
        size - length);
    if (fits(added)) return length + added;
  }
  if (tail != line_tail::writing_out) return length;
  const std::size_t marker = formatted_length(
      std::snprintf(figures.data() + length, size - length, "  writing out"), size - length);
  return fits(marker) ? length + marker : length;
}

// Draws the percentages of `at` and the tail the layout allows, blanks over what a longer
// tail left after them.
void draw_line(progress_line& line, const copy_position& at, line_tail tail,
               std::chrono::steady_clock::time_point now) {
  std::array<char, 96> figures{};
  const figure_lengths lengths = format_percentages(figures, at);
  std::size_t length = lengths.both;
  if (tail != line_tail::none && line.layout.shows_rate) {
    length = append_rate(line, figures, length, at, tail, now);
  }
  const std::size_t drawn = length;
  if (line.figures_drawn > length) {
    const std::size_t blanks = std::min(line.figures_drawn, figures.size()) - length;
    std::fill_n(figures.begin() + static_cast<std::ptrdiff_t>(length), blanks, ' ');
    length += blanks;
  }
  draw_figures(line, {figures.data(), length}, lengths.piece);
  line.figures_drawn = drawn;
}

}  // namespace

std::uint64_t multiply_divide_in_halves(std::uint64_t a, std::uint64_t b, std::uint64_t divisor) {
  wide_number product = multiply_in_halves(a, b);
  // Bit by bit, as on paper; the remainder stays below the divisor, and a bit shifted out
  // of its top means it was past the divisor anyway.
  std::uint64_t remainder = product.high % divisor;
  std::uint64_t quotient = 0;
  for (int bit = 0; bit < 64; ++bit) {
    const bool carried = (remainder >> 63) != 0;
    remainder = (remainder << 1) | (product.low >> 63);
    product.low <<= 1;
    quotient <<= 1;
    if (carried || remainder >= divisor) {
      remainder -= divisor;
      quotient |= 1;
    }
  }
  return quotient;
}

std::uint64_t multiply_divide(std::uint64_t a, std::uint64_t b, std::uint64_t divisor) {
#if QUARMEL_HAVE_INT128
  __extension__ using wide = unsigned __int128;
  return static_cast<std::uint64_t>(wide{a} * b / divisor);
#else
  return multiply_divide_in_halves(a, b, divisor);
#endif
}

progress_line progress_start(const line_layout& layout, std::chrono::steady_clock::time_point now) {
  progress_line line;
  line.layout = layout;
  line.row = screen_row(layout.placement);
  line.started = now;
  line.row.start();
  return line;
}

void progress_piece(progress_line& line, std::string_view piece_name) {
  if (line.layout.when_printing == line_when_printing::taken_away) line.row.note_printed(true);
  take_piece_text(line, piece_name);
  line.row.follow(line.piece_text);
  line.row.write(0, line.piece_text);
}

void progress_step(progress_line& line, const copy_position& at,
                   std::chrono::steady_clock::time_point now) {
  line.row.follow(line.piece_text);
  if (!line.row.found() || at.piece_size <= 0) return;
  line.last = at;
  draw_line(line, at, line_tail::rate, now);
}

void progress_writing_out(progress_line& line, std::chrono::steady_clock::time_point now) {
  line.row.follow(line.piece_text);
  if (!line.row.found() || line.last.piece_size <= 0) return;
  // A line taken off the screen comes back whole.
  line.row.write(0, line.piece_text);
  draw_line(line, line.last, line_tail::writing_out, now);
}

void progress_settle(progress_line& line) {
  line.row.follow(line.piece_text);
  if (!line.row.found() || line.last.piece_size <= 0) return;
  draw_line(line, line.last, line_tail::none, {});
}

void progress_message(progress_line& line, bool ended_its_line) {
  line.row.note_printed(ended_its_line);
}

void progress_clear(progress_line& line) {
  if (line.layout.when_printing == line_when_printing::moves_below) {
    progress_settle(line);
    return;
  }
  line.row.erase();
  line.figures_drawn = 0;
}

bool progress_shows(const progress_line& line) {
  return line.row.found();
}
