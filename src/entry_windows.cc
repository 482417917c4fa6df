// The entry point on Windows: the arguments arrive as wide characters, whatever the ANSI
// code page can show, and go on as UTF-8, as the file layer takes names; the console shows
// what the program prints as UTF-8 while it runs.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "system_windows.h"

/// Runs the command line `argv`, names in UTF-8, and returns the exit status (main.cc).
int run_program(int argc, char** argv);

namespace {

// The console's output code page before this process set it, for the control handler,
// which runs on a thread of its own; 0 while it is as it was.
UINT code_page_before = 0;

BOOL WINAPI give_back_code_page(DWORD /*event*/) {
  if (code_page_before != 0) (void)::SetConsoleOutputCP(code_page_before);
  // The next handler ends the process.
  return FALSE;
}

// A Ctrl-C or a Ctrl-Break ends the program as the system ends a console program
// interrupted so, with STATUS_CONTROL_C_EXIT, so that a batch file or a build tool knows
// the run did not finish; the handlers set after this one have cleaned up by then, since
// the last one set is called first. Other events go on to the system's own end.
BOOL WINAPI end_as_interrupted(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) ::ExitProcess(STATUS_CONTROL_C_EXIT);
  return FALSE;
}

// The console shows the messages, names and all, as the UTF-8 they are, and goes back to
// its code page when the program ends, also by Ctrl-C or its window closing; the console
// is the shell's too. Output to a file or a pipe keeps its bytes either way.
class console_in_utf8 {
 public:
  console_in_utf8() {
    const UINT before = ::GetConsoleOutputCP();
    // 0: there is no console.
    if (before == 0 || before == CP_UTF8) return;
    code_page_before = before;
    if (::SetConsoleCtrlHandler(give_back_code_page, TRUE) == 0 ||
        ::SetConsoleOutputCP(CP_UTF8) == 0) {
      code_page_before = 0;
    }
  }
  ~console_in_utf8() {
    if (code_page_before != 0) (void)::SetConsoleOutputCP(code_page_before);
    code_page_before = 0;
  }
  console_in_utf8(const console_in_utf8&) = delete;
  console_in_utf8& operator=(const console_in_utf8&) = delete;
};

}  // namespace

extern "C" int wmain(int argc, wchar_t** argv) {
  // The messages are the same bytes on every system; standard error, which carries the
  // system's own descriptions, keeps the system's line ends.
  (void)::_setmode(::_fileno(stdout), _O_BINARY);
  // Set before every other handler, so called after them.
  (void)::SetConsoleCtrlHandler(end_as_interrupted, TRUE);
  // Standard output is written where the program flushes it, where a line must show, so
  // that a failure is seen there with its reason, not inside a printf whenever a small
  // buffer fills. Unbuffered, as the C library leaves a console, printf would write a byte
  // at a time, and the console would decode each alone.
  (void)std::setvbuf(stdout, nullptr, _IOFBF, 65536);
  const console_in_utf8 console;
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(utf8_of(argv[i]));
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return run_program(argc, pointers.data());
}
