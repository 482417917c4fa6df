// The join's output on Windows: a temporary file in the current directory, removed when
// the join ends early, Ctrl-C and a closed console window included, and renamed when whole.
#include <cerrno>
#include <cstdio>

#include "output_file.h"
#include "system_windows.h"

namespace {

// Kept where the console's control handler, which runs on a thread of its own, reaches
// it; the lock keeps the handler's removal and the final rename apart.
SRWLOCK pending_lock = SRWLOCK_INIT;
wchar_t pending_name[64];
bool pending = false;

struct pending_held {
  pending_held() { ::AcquireSRWLockExclusive(&pending_lock); }
  ~pending_held() { ::ReleaseSRWLockExclusive(&pending_lock); }
  pending_held(const pending_held&) = delete;
  pending_held& operator=(const pending_held&) = delete;
};

void remove_pending() {
  // The file may still be open: it goes once the program's handle is closed.
  if (pending) (void)::DeleteFileW(pending_name);
  pending = false;
}

BOOL WINAPI remove_pending_on_control(DWORD /*event*/) {
  // The lock is never given back: the next handler ends the process, and no rename may
  // come after the removal.
  ::AcquireSRWLockExclusive(&pending_lock);
  remove_pending();
  return FALSE;
}

// A name no other file has yet, from the process and the clock; the creation, which fails
// on an existing name, decides.
void make_pending_name(unsigned attempt) {
  LARGE_INTEGER now{};
  (void)::QueryPerformanceCounter(&now);
  const unsigned long long mixed =
      (static_cast<unsigned long long>(now.QuadPart) * 2654435761U) ^
      (static_cast<unsigned long long>(::GetCurrentProcessId()) << 20) ^ attempt;
  (void)std::swprintf(pending_name, sizeof pending_name / sizeof pending_name[0],
                      L".quarmel-join-%06llx", mixed & 0xffffffU);
}

file_descriptor create_pending_file() {
  (void)::SetConsoleCtrlHandler(remove_pending_on_control, TRUE);
  const pending_held held;
  constexpr unsigned attempts = 100;
  for (unsigned attempt = 0; attempt < attempts; ++attempt) {
    make_pending_name(attempt);
    const HANDLE handle = ::CreateFileW(pending_name, GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      pending = true;
      file_descriptor file(descriptor_for(handle));
      if (!file.is_open()) remove_pending();
      return file;
    }
    const DWORD code = ::GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
      set_errno_from(code);
      return {};
    }
  }
  errno = EEXIST;
  return {};
}

}  // namespace

output_file::output_file() : file_(create_pending_file()) {}

output_file::~output_file() {
  const pending_held held;
  remove_pending();
}

naming give_final_name(output_file& /*output*/, const std::string& name, bool replace) {
  const pending_held held;
  if (!pending) {
    errno = EBADF;
    return naming::failed;
  }
  if (::MoveFileExW(pending_name, wide_name(name.c_str()).c_str(),
                    replace ? MOVEFILE_REPLACE_EXISTING : 0) != 0) {
    pending = false;
    return naming::named;
  }
  const DWORD code = ::GetLastError();
  if (!replace && (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)) {
    return naming::name_taken;
  }
  set_errno_from(code);
  return naming::failed;
}
