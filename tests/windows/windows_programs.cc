/*
 * Starts the programs and the helpers through run() under one time limit, and evens out line ends
 * before the tests compare text. A failed helper throws, since its output is itself an expected
 * value.
 */
#include "windows_programs.h"

#include <chrono>
#include <map>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds time_limit{60};

std::string without_carriage_returns_before_newlines(const std::string& text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before LF goes: "a\r\r\nb" becomes "a\r\nb", and a CR at the very end
    // stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    result += text[i];
  }
  return result;
}

// What a helper run prints, without its last line end; the test cannot go on without it.
std::string helper_output(const std::string& program, const std::vector<std::string>& arguments) {
  const run_result result = run(program, arguments, {.time_limit = time_limit});
  if (result.status != 0 || result.out.empty()) {
    throw std::runtime_error(program + " failed: " + result.err);
  }
  std::string text = without_carriage_returns_before_newlines(result.out);
  // Drops the last character whatever it is, so a helper must end its output with a newline. The
  // check for empty output above keeps this valid.
  text.pop_back();
  return text;
}

}  // namespace

run_result run_windows(const std::string& program, const std::vector<std::string>& arguments,
                       const fs::path& directory) {
  run_result result = run(program, arguments, {.directory = directory, .time_limit = time_limit});
  // Standard output is left as it came, so a stray CR there still fails a comparison.
  result.err = without_carriage_returns_before_newlines(result.err);
  return result;
}

std::string windows_program_name(const std::string& program) {
  const std::string executable = program == quarmel ? QUARMEL_EXE : QUARMEX_EXE;
  return helper_output(WINEPATH, {"-w", executable});
}

// Throws if the drive's link already exists, so two mappings of one drive cannot overlap.
drive_mapping::drive_mapping(const std::string& drive, const fs::path& directory)
    : link_(fs::path(WINE_PREFIX) / "dosdevices" / drive) {
  // Wine looks each drive up in the prefix as it meets it.
  fs::create_directory_symlink(directory, link_);
}

drive_mapping::~drive_mapping() {
  std::error_code ignored;
  // Removes the link, not the directory behind it, and without throwing from a destructor.
  fs::remove(link_, ignored);
}

std::string windows_error_text(const std::string& name) {
  static std::map<std::string, std::string> known;
  const auto found = known.find(name);
  if (found != known.end()) return found->second;
  // The helper runs before the entry is made, so a throw leaves no empty text cached.
  return known[name] = helper_output(ERROR_TEXT, {name});
}
