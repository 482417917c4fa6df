// The entry point on Windows: the arguments arrive as wide characters, whatever the ANSI
// code page can show, and go on as UTF-8, as the file layer takes names.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "program.h"
#include "system_windows.h"

extern "C" int wmain(int argc, wchar_t** argv) {
  // The messages are the same bytes on every system; standard error, which carries the
  // system's own descriptions, keeps the system's line ends.
  (void)::_setmode(::_fileno(stdout), _O_BINARY);
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(utf8_of(argv[i]));
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return run_program(argc, pointers.data());
}
