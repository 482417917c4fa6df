// What only the Windows modules do, in-process under wine: drives in base names.
#include <gtest/gtest.h>

#include "file.h"
#include "names.h"

namespace {

// A drive with no separator after it is a directory part too: the pieces and the merged
// file of "D:name" belong in the current directory, not in D:'s.
TEST(StripPathOnWindows, DropsALeadingDrive) {
  struct row {
    const char* path;
    const char* console;  // separators "/" and "\"
    const char* plain;    // the same: both are Windows' own separators
  };
  const row rows[] = {
      {"D:hugefile.bin", "hugefile.bin", "hugefile.bin"},
      {"d:hugefile.bin", "hugefile.bin", "hugefile.bin"},
      {"D:\\data\\hugefile.bin", "hugefile.bin", "hugefile.bin"},
      {"D:data/hugefile.bin", "hugefile.bin", "hugefile.bin"},
      {"D:", "", ""},
      {"hugefile.bin:stream", "hugefile.bin:stream", "hugefile.bin:stream"},
      {"\\\\server\\share\\hugefile.bin", "hugefile.bin", "hugefile.bin"},
      {"data\\D:x", "D:x", "D:x"},  // a drive only at the start
  };
  for (const row& r : rows) {
    EXPECT_EQ(strip_path(r.path, "/\\"), r.console) << r.path;
    EXPECT_EQ(strip_path(r.path, system_path_separators()), r.plain) << r.path;
  }
}

TEST(DrivePrefix, IsACharacterAndAColonAtTheStart) {
  const std::pair<const char*, std::size_t> rows[] = {
      {"D:name", 2}, {"D:", 2},      {"D", 0},      {"", 0},
      {":name", 0},  {"\\:name", 0}, {"/:name", 0}, {"ab:c", 0},
  };
  for (const auto& [path, length] : rows) EXPECT_EQ(drive_prefix_length(path), length) << path;
}

}  // namespace
