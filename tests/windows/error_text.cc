// Prints what the Windows C library says for each error named on the command line, one
// line each, so that the tests take the system's texts from the system itself.
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

struct named_error {
  const char* name;
  int value;
};

constexpr named_error named_errors[] = {
    {"ENOENT", ENOENT}, {"EACCES", EACCES}, {"EEXIST", EEXIST},   {"EISDIR", EISDIR},
    {"ENOSPC", ENOSPC}, {"EINVAL", EINVAL}, {"ENOTDIR", ENOTDIR}, {"EBADF", EBADF},
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const named_error* found = nullptr;
    for (const named_error& error : named_errors) {
      if (std::strcmp(error.name, argv[i]) == 0) found = &error;
    }
    if (found == nullptr) {
      std::fprintf(stderr, "unknown error name %s\n", argv[i]);
      return 2;
    }
    std::printf("%s\n", std::strerror(found->value));
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
