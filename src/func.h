// Name rules shared by the split and the join.
#pragma once

#include <string>
#include <string_view>

/// Directory separators of this build: the console build also splits at backslashes.
#if QUARMEL_CONSOLE
inline constexpr std::string_view path_separators = "/\\";
#else
inline constexpr std::string_view path_separators = "/";
#endif

/// The characters of `path` after its last separator; the whole path if it has none.
std::string strip_path(std::string_view path, std::string_view separators = path_separators);

/// `name` itself below 30 characters; otherwise its first 10, "..." and its last 17.
std::string shorten_path(std::string_view name);

/// The name of piece `number` (0 to 999) of `stem`: the stem, a full stop and three digits.
std::string piece_name(std::string_view stem, int number);
