#include "progress.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "terminal.h"

namespace {

constexpr int answer_patience_ms = 1000;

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
