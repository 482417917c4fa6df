// The join's output on Windows: a file under a fresh temporary name in the current
// directory, removed when the join ends early or the console interrupts it, and renamed
// with MoveFileExW when whole.
#include <cerrno>

#include "fresh_name.h"
#include "output_file.h"
#include "system_windows.h"

namespace {

// Watched from the moment the name exists; shared as POSIX systems share files, so that
// it can be removed and renamed while open.
file_descriptor create_named(std::string& name, removal_on_interrupt& removal) {
  const interrupts_held held;
  file_descriptor file;
  name = make_under_fresh_name([&](const std::string& candidate) {
    const HANDLE handle = ::CreateFileW(wide_name(candidate.c_str()).c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      set_errno_from(::GetLastError());
      return false;
    }
    file = file_descriptor(descriptor_for(handle));
    return file.is_open();
  });
  if (file.is_open()) removal.watch(name.c_str());
  return file;
}

}  // namespace

// In the body: the name and the watch are members made after the file.
output_file::output_file() {
  file_ = create_named(temporary_name_, removal_);
}

output_file::~output_file() {
  const interrupts_held held;
  if (!temporary_name_.empty()) (void)::DeleteFileW(wide_name(temporary_name_.c_str()).c_str());
  removal_.stop();
}

int output_file::finish() {
  // Closing reports what the writes left; the file is then named by its name.
  return file_.close();
}

bool take_owner_and_mode(output_file& /*output*/, const file_status& /*replaced*/) {
  // Windows files have no POSIX mode or owner; the new file has the permissions the
  // directory gives a new file.
  return true;
}

naming give_final_name(output_file& output, const std::string& name, bool replace) {
  if (output.temporary_name_.empty()) {
    errno = EBADF;
    return naming::failed;
  }
  const interrupts_held held;
  if (::MoveFileExW(wide_name(output.temporary_name_.c_str()).c_str(),
                    wide_name(name.c_str()).c_str(),
                    replace ? MOVEFILE_REPLACE_EXISTING : 0) != 0) {
    output.temporary_name_.clear();
    output.removal_.stop();
    return naming::named;
  }
  const DWORD code = ::GetLastError();
  if (!replace && (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)) {
    return naming::name_taken;
  }
  set_errno_from(code);
  return naming::failed;
}
