// A fresh directory for one test, for unit and end-to-end tests alike.
#pragma once

#include <filesystem>
#include <string>

/// A fresh scratch directory below the temporary directory ($TMPDIR), removed with
/// everything in it when the test ends.
class scratch_directory {
 public:
  scratch_directory();
  ~scratch_directory();
  scratch_directory(const scratch_directory&) = delete;
  scratch_directory& operator=(const scratch_directory&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};
