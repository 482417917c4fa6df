// Writing the files a test starts from, and comparing what it finds afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

/// The contents of a file.
std::string read_file(const std::filesystem::path& path);
/// Writes `contents` to a new or emptied file.
void write_file(const std::filesystem::path& path, const std::string& contents);
/// The lines of a file, none when there is no such file.
std::vector<std::string> lines_of_file(const std::filesystem::path& path);
/// `size` bytes of repeatable pseudo-random data.
std::string random_bytes(std::size_t size, std::uint32_t seed = 1);

/// Every entry below `directory`: regular files by their contents, directories as "<dir>",
/// symbolic links as "-> target", anything else as "<other>".
std::map<std::string, std::string> tree(const std::filesystem::path& directory);
/// Takes the empty files whose names begin with `prefix` out of `entries`, a tree(); how many.
std::size_t erase_empty_hidden_names(std::map<std::string, std::string>& entries,
                                     const std::string& prefix);
/// The size of each file in `directory` (not below it) by its name, through symbolic links:
/// for files too large to be read into a test, sparse ones of gigabytes and more.
std::map<std::string, std::uintmax_t> sizes_in(const std::filesystem::path& directory);
/// Makes the entries named in order, relative to the current directory, each written as
/// tree() shows it: "<dir>" a directory, "-> target" a symbolic link, a file by its contents.
void make_entries(const std::vector<std::pair<std::string, std::string>>& entries);

/// Whether two byte strings are equal; otherwise their sizes and the first differing offset.
testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected);
/// Whether two trees are equal; otherwise the entries that differ, briefly.
testing::AssertionResult same_tree(const std::map<std::string, std::string>& actual,
                                   const std::map<std::string, std::string>& expected);
