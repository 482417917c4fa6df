// What only the Windows modules do, in-process under wine: drives in base names, names
// that name no file of their own, names past MAX_PATH.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>

#include "file.h"
#include "names.h"
#include "system_windows.h"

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

// Names that lead to a device in every directory, or that the system shortens to another
// name, are never created; every other name is.
TEST(NameIsReserved, TakesDevicesAndNamesThatEndInADotOrASpace) {
  const std::pair<const char*, bool> rows[] = {
      {"CON", true},
      {"con", true},
      {"nul.bin", true},
      {"aux.tar.gz", true},
      {"con.txt.001", true},
      {"Prn.001", true},
      {"NUL .txt", true},
      {"COM1", true},
      {"com0.001", true},
      {"LPT9.x", true},
      {"COM\xc2\xb9", true},  // the superscript digits 1, 2 and 3
      {"lpt\xc2\xb2.001", true},
      {"COM\xc2\xb3", true},
      {"sub/nul.bin", true},
      {"sub\\CON", true},
      {"D:aux", true},
      {"x.", true},
      {"x ", true},
      {"x.. ", true},
      {"sub/x.", true},
      {"console", false},
      {"nul_", false},
      {"nulx.bin", false},
      {"anul.bin", false},
      {"COM", false},
      {"COM10", false},
      {"COMa", false},
      {"LPT\xc2\xb4", false},  // an acute accent, no digit
      {"COM\xc2", false},
      {"x.bin", false},
      {"x .bin", false},
      {".x", false},
      {"con/x", false},  // a directory part is not the name
      {".", false},
      {"..", false},
      {"", false},
  };
  for (const auto& [name, reserved] : rows) EXPECT_EQ(name_is_reserved(name), reserved) << name;
}

// Each system error a file call can meet is told by the errno nearest its meaning, so
// that its message says what happened; one the table does not know is an I/O error.
TEST(SetErrnoFrom, TellsEachErrorByItsNearestMeaning) {
  const std::pair<DWORD, int> rows[] = {
      {ERROR_FILE_NOT_FOUND, ENOENT},
      {ERROR_BAD_NET_NAME, ENOENT},
      {ERROR_NOT_READY, ENXIO},
      {ERROR_DISK_FULL, ENOSPC},
      {1295 /* ERROR_DISK_QUOTA_EXCEEDED */, ENOSPC},
      {ERROR_PRIVILEGE_NOT_HELD, EPERM},
      {ERROR_CANT_RESOLVE_FILENAME, ELOOP},
      {ERROR_PIPE_NOT_CONNECTED, EPIPE},
      {ERROR_ACCESS_DENIED, EACCES},
      {ERROR_GEN_FAILURE, EIO},
  };
  for (const auto& [code, error] : rows) {
    errno = 0;
    set_errno_from(code);
    EXPECT_EQ(errno, error) << "system error " << code;
  }
}

std::wstring current_directory() {
  wchar_t directory[MAX_PATH];
  const DWORD length = ::GetCurrentDirectoryW(MAX_PATH, directory);
  return std::wstring(directory, length);
}

// Three parts of 100 characters each: with any current directory, a whole path past MAX_PATH.
const std::string long_part =
    std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(100, 'c');
const std::wstring long_part_wide =
    std::wstring(100, L'a') + L"\\" + std::wstring(100, L'b') + L"\\" + std::wstring(100, L'c');

// Up to MAX_PATH a name goes to the calls as it is given; past it, as the extended form of
// its whole path, which the calls take as it stands: backslashes only, "." and ".." gone.
TEST(WideName, TakesTheExtendedFormOfTheWholePathPastMaxPath) {
  const std::wstring here = current_directory();
  ASSERT_LT(here.size(), 100U) << "the test needs a short current directory";
  const std::pair<std::string, std::wstring> rows[] = {
      {"f.bin", L"f.bin"},
      {"sub/f.bin", L"sub/f.bin"},
      {"", L""},
      {long_part, L"\\\\?\\" + here + L"\\" + long_part_wide},
      {"x/../" + long_part + "/./f", L"\\\\?\\" + here + L"\\" + long_part_wide + L"\\f"},
      {"C:\\" + long_part, L"\\\\?\\C:\\" + long_part_wide},
      {"\\\\server\\share\\" + long_part, L"\\\\?\\UNC\\server\\share\\" + long_part_wide},
      {"\\\\?\\C:\\" + long_part,
       L"\\\\?\\C:\\" + std::wstring(long_part.begin(), long_part.end())},
  };
  for (const auto& [name, wide] : rows) EXPECT_EQ(wide_name(name.c_str()), wide) << name;
}

TEST(WideName, GivesAWholePathWhereOneIsNeeded) {
  const std::wstring here = current_directory();
  EXPECT_EQ(whole_wide_name("f.bin"), here + L"\\f.bin");
  EXPECT_EQ(whole_wide_name("sub/../f.bin"), here + L"\\f.bin");
  EXPECT_EQ(whole_wide_name(long_part.c_str()), L"\\\\?\\" + here + L"\\" + long_part_wide);
}

}  // namespace
