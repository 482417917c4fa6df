// The entry point on POSIX systems, whose arguments are already the bytes of the names.
#include "program.h"

int main(int argc, char** argv) {
  return run_program(argc, argv);
}
