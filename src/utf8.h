// Names as a terminal shows them: by character where they are UTF-8, by byte otherwise.
#pragma once

#include <cstddef>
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
