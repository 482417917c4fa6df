// A fresh directory for one test, for unit and end-to-end tests alike.
#pragma once

#include <gtest/gtest.h>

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

/// A test that runs in a scratch directory of its own, made the current directory.
class test_in_scratch_directory : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  scratch_directory scratch_;
  std::filesystem::path previous_;
};
