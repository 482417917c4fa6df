// The console under the progress line on Windows: the console's own screen buffer, asked
// and written through the console calls, whatever standard output is sent to.
#include <algorithm>
#include <array>

#include "system_windows.h"
#include "terminal.h"

namespace {

std::optional<CONSOLE_SCREEN_BUFFER_INFO> screen_of(HANDLE console) {
  CONSOLE_SCREEN_BUFFER_INFO screen{};
  if (::GetConsoleScreenBufferInfo(console, &screen) == 0) return std::nullopt;
  return screen;
}

}  // namespace

file_descriptor open_terminal() {
  const HANDLE console =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return {};
  // Without a console the name opens nothing that has a screen.
  if (!screen_of(console)) {
    ::CloseHandle(console);
    return {};
  }
  return file_descriptor(descriptor_for(console));
}

// The console's cursor is read at once: there is no answer to await.
struct awaited_answer {};

void awaited_answer_deleter::operator()(awaited_answer* awaited) const noexcept {
  delete awaited;
}

void take_late_answer(late_answer& /*late*/) {}

std::optional<cursor_position> query_cursor(int terminal, answer_wait /*wait*/,
                                            late_answer& /*late*/) {
  const std::optional<CONSOLE_SCREEN_BUFFER_INFO> screen = screen_of(handle_of(terminal));
  if (!screen) return std::nullopt;
  return cursor_position{.row = static_cast<std::uint16_t>(screen->dwCursorPosition.Y),
                         .column = static_cast<std::uint16_t>(screen->dwCursorPosition.X)};
}

std::uint16_t columns_from(int terminal, std::uint16_t column) {
  const std::optional<CONSOLE_SCREEN_BUFFER_INFO> screen = screen_of(handle_of(terminal));
  if (!screen || screen->dwSize.X <= 0) return static_cast<std::uint16_t>(UINT16_MAX - column);
  const auto width = static_cast<std::uint16_t>(screen->dwSize.X);
  return width > column ? static_cast<std::uint16_t>(width - column) : 0;
}

void write_at(int terminal, cursor_position at, std::string_view text, std::string& /*scratch*/) {
  // The console takes the characters themselves, whatever its code page. The line's texts
  // are short, and no longer in UTF-16 than in UTF-8: a buffer on the stack holds them.
  std::array<wchar_t, 256> wide{};
  const auto bytes = static_cast<int>(std::min(text.size(), wide.size()));
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, wide.data(),
                                           static_cast<int>(wide.size()));
  if (length <= 0) return;
  // The cells are written in place; the cursor and the cells' colours stay as they were.
  DWORD written = 0;
  (void)::WriteConsoleOutputCharacterW(
      handle_of(terminal), wide.data(), static_cast<DWORD>(length),
      COORD{static_cast<SHORT>(at.column), static_cast<SHORT>(at.row)}, &written);
}

bool output_is_on_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool output_is_a_pipe() {
  return ::GetFileType(::GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_PIPE;
}

// A Windows console process is never stopped and resumed; a console resized during a join
// keeps the width the line found.
void note_screen_changes() {}

screen_changes screen_changes_since_asked() {
  return {};
}

void erase_from(int terminal, cursor_position at, std::string& /*scratch*/) {
  const HANDLE console = handle_of(terminal);
  const std::optional<CONSOLE_SCREEN_BUFFER_INFO> screen = screen_of(console);
  if (!screen || screen->dwSize.X <= 0) return;
  // To the bottom of the window: the rows below it hold nothing yet.
  const long rows = std::max<long>(screen->srWindow.Bottom - at.row + 1, 1);
  const long cells = rows * screen->dwSize.X - at.column;
  DWORD written = 0;
  (void)::FillConsoleOutputCharacterA(
      console, ' ', static_cast<DWORD>(std::max(cells, 0L)),
      COORD{static_cast<SHORT>(at.column), static_cast<SHORT>(at.row)}, &written);
}
