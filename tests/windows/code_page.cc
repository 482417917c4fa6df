// Runs the command line it is given on this console and prints the console's output code
// page before and after, and the program's exit code, so that the tests see whether the
// program gave back what it changed and how it ended. A Ctrl-C on the console meanwhile
// ends the program, not this one.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

BOOL WINAPI outlive_ctrl_c(DWORD /*event*/) {
  return TRUE;
}

}  // namespace

extern "C" int wmain(int argc, wchar_t** argv) {
  if (argc < 2 || ::SetConsoleCtrlHandler(outlive_ctrl_c, TRUE) == 0) return 2;
  std::wstring command_line;
  for (int i = 1; i < argc; ++i) command_line += L"\"" + std::wstring(argv[i]) + L"\" ";
  std::printf("code page %u\n", ::GetConsoleOutputCP());
  std::fflush(stdout);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &started) == 0) {
    return 2;
  }
  ::WaitForSingleObject(started.hProcess, INFINITE);
  DWORD exit_code = 0;
  const BOOL ended = ::GetExitCodeProcess(started.hProcess, &exit_code);
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  if (ended == 0) return 2;
  std::printf("exit code %#lx\n", static_cast<unsigned long>(exit_code));
  std::printf("code page %u\n", ::GetConsoleOutputCP());
  return std::fflush(stdout) == 0 ? 0 : 1;
}
