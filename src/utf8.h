// Names as a terminal shows them: by character where they are UTF-8, by byte otherwise.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// Whether `text` is well-formed UTF-8: no overlong forms, surrogates or values past
/// U+10FFFF, no sequence cut short. Text of ASCII characters only is.
bool is_valid_utf8(std::string_view text);

/// In valid UTF-8 `text`: `at` if a character starts there, else the start of the
/// character that holds it.
std::size_t boundary_at_or_before(std::string_view text, std::size_t at);
/// In valid UTF-8 `text`: `at` if a character starts there, else the start of the next.
std::size_t boundary_at_or_after(std::string_view text, std::size_t at);

/// The terminal cells `text` takes: by character where it is valid UTF-8, as Unicode's data
/// gives them (East Asian wide and full-width characters, emoji among them, two; combining
/// marks and format characters none), one a byte otherwise.
std::size_t cells_of(std::string_view text);

/// The bytes of the longest start of `text` that takes at most `cells` cells and, where
/// the text is valid UTF-8, ends on a character boundary.
std::size_t bytes_within_cells(std::string_view text, std::size_t cells);

/// `text` with each control character as one "?", so that on a terminal it shows and never
/// acts: C0 and DEL, and the 8-bit ones (U+0080 to U+009F where the text is valid UTF-8,
/// read by character; bytes 0x80 to 0x9F where it is not, read by byte).
std::string shown_on_terminal(std::string_view text);
