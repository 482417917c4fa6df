// A small tmpfs for the tests of sizes a disk's file system does not take.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/scratch.h"

/// A tmpfs of 1 MiB mounted on a scratch directory, unmounted at the end. It takes files of
/// up to 8 EiB, which sparse files make without taking its room, and glibc does not know
/// its limit of a file's size. Needs root and mount.
class memory_file_system {
 public:
  memory_file_system();
  ~memory_file_system();
  memory_file_system(const memory_file_system&) = delete;
  memory_file_system& operator=(const memory_file_system&) = delete;

  /// Why there is none, or empty when there is.
  const std::string& why_not() const { return why_not_; }
  /// Its root, empty at the start.
  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path operator/(const std::string& name) const { return root_ / name; }

 private:
  scratch_directory scratch_;
  std::filesystem::path root_ = scratch_ / "tmpfs";
  std::optional<std::filesystem::path> umount_;
  bool mounted_ = false;
  std::string why_not_;
};
