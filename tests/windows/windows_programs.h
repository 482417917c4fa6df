// The Windows programs as the tests run them under wine, with what differs from the POSIX
// programs in this one place: standard error's line ends, the system's error texts and
// the name a program knows itself by.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/run.h"

/// Runs a Windows program (quarmel or quarmex of run.h: scripts that start it under wine)
/// in `directory`, for at most a minute, with standard error's CR LF line ends made LF.
run_result run_windows(const std::string& program, const std::vector<std::string>& arguments,
                       const std::filesystem::path& directory);

/// The name the Windows program behind `program` knows itself by, as the system gives it
/// to the program, asked of wine at test time.
std::string windows_program_name(const std::string& program);

/// Maps a drive of the tests' wine prefix (as "d:") to a directory while it lives.
class drive_mapping {
 public:
  drive_mapping(const std::string& drive, const std::filesystem::path& directory);
  ~drive_mapping();
  drive_mapping(const drive_mapping&) = delete;
  drive_mapping& operator=(const drive_mapping&) = delete;

 private:
  std::filesystem::path link_;
};

/// What the Windows C library says for the error `name` (ENOENT, EEXIST, ...), asked of
/// the system at test time.
std::string windows_error_text(const std::string& name);
