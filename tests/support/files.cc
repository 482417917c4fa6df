/*
 * Turns a directory into a map from relative names to strings, so that a test can compare
 * everything a run left behind with an expected map. tree() builds such a map and same_tree()
 * lists how two of them differ, using same_bytes() for the names they share. make_entries() goes
 * the other way, from the same notation to entries on disk.
 */
#include "support/files.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

void write_file(const fs::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  // Flushed here because the destructor would swallow a failed write, such as one on a full disk.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> lines_of_file(const fs::path& path) {
  std::vector<std::string> lines;
  if (!fs::exists(path)) return lines;
  std::istringstream in(read_file(path));
  // A last line without a newline still counts: "a\nb" and "a\nb\n" both give two lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  // The standard fixes the sequence of mt19937, so a seed gives the same bytes on every platform.
  for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

void make_entries(const std::vector<std::pair<std::string, std::string>>& entries) {
  // A directory must come before the entries in it, since neither branch below makes missing
  // parents.
  for (const auto& [name, contents] : entries) {
    if (contents == "<dir>") {
      fs::create_directory(name);
    } else if (contents.starts_with("-> ")) {
      fs::create_symlink(contents.substr(3), name);
    } else {
      write_file(name, contents);
    }
  }
}

std::size_t erase_empty_hidden_names(std::map<std::string, std::string>& entries,
                                     const std::string& prefix) {
  return std::erase_if(entries, [&](const auto& entry) {
    // Directories and links have non-empty values in a tree(), so they stay whatever their names.
    return entry.first.starts_with(prefix) && entry.second.empty();
  });
}

std::map<std::string, std::string> tree(const fs::path& directory) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    // Lexically: fs::relative would follow a symbolic link and name its target instead.
    const std::string name = entry.path().lexically_relative(directory).string();
    // Asked first, because the two checks after it follow links and would record a linked file by
    // its contents.
    if (entry.is_symlink()) {
      entries[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      entries[name] = "<dir>";
    } else if (entry.is_regular_file()) {
      entries[name] = read_file(entry.path());
    } else {
      entries[name] = "<other>";
    }
  }
  return entries;
}

std::map<std::string, std::uintmax_t> sizes_in(const fs::path& directory) {
  std::map<std::string, std::uintmax_t> sizes;
  for (const auto& entry : fs::directory_iterator(directory)) {
    sizes[entry.path().filename().string()] = fs::file_size(entry.path());
  }
  return sizes;
}

testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return testing::AssertionSuccess();
  // Stops at the shorter length when one string begins the other: "ab" against "abc" gives offset
  // 2.
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                     << " were expected, first difference at offset " << at;
}

testing::AssertionResult same_tree(const std::map<std::string, std::string>& actual,
                                   const std::map<std::string, std::string>& expected) {
  std::ostringstream differences;
  for (const auto& [name, contents] : actual) {
    const auto wanted = expected.find(name);
    if (wanted == expected.end()) {
      differences << "\n  unexpected " << name;
    } else if (!same_bytes(contents, wanted->second)) {
      differences << "\n  " << name << ": " << same_bytes(contents, wanted->second).message();
    }
  }
  // The loop above sees only names in `actual`; this one finds those that only `expected` has.
  for (const auto& entry : expected) {
    if (!actual.contains(entry.first)) differences << "\n  missing " << entry.first;
  }
  if (differences.str().empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "trees differ:" << differences.str();
}
