#include "fresh_name.h"

#include <cstddef>
#include <random>

#include "platform_config.h"

#if QUARMEL_HAVE_GETRANDOM
#include <sys/random.h>
#endif

namespace {

// False with errno on failure.
bool fill_with_random_bytes(unsigned char* bytes, std::size_t count) {
#if QUARMEL_HAVE_GETRANDOM
  return ::getrandom(bytes, count, 0) == static_cast<ssize_t>(count);
#else
  // The standard library's own source, where no system call gives random bytes.
  try {
    std::random_device source;
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(source());
    return true;
  } catch (const std::exception&) {
    errno = EIO;
    return false;
  }
#endif
}

}  // namespace

std::string random_temporary_name(const char* prefix) {
  constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6];
  if (!fill_with_random_bytes(random, sizeof random)) return {};
  std::string name = prefix;
  for (const unsigned char byte : random) name += letters[byte % (sizeof letters - 1)];
  return name;
}

std::string name_in(const std::string& directory, const std::string& name) {
  if (directory == ".") return name;
  return directory.ends_with('/') ? directory + name : directory + '/' + name;
}

file_descriptor create_under_fresh_name(const std::string& directory, const char* prefix,
                                        std::string& name, removal_on_interrupt& removal) {
  // No signal comes between the name's making and its watch.
  const interrupts_held held;
  file_descriptor file;
  name = make_under_fresh_name(directory, prefix, [&](const std::string& candidate) {
    file = create_new_file(candidate.c_str());
    return file.is_open();
  });
  if (file.is_open()) removal.watch(name.c_str());
  return file;
}
