#include "fresh_name.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>

#include "platform_config.h"

#if QUARMEL_HAVE_GETRANDOM
#include <sys/random.h>
#endif

namespace {

bool fill_with_random_bytes(unsigned char* bytes, std::size_t count_of_bytes) {
#if QUARMEL_HAVE_GETRANDOM
  return ::getrandom(bytes, count_of_bytes, 0) == static_cast<ssize_t>(count_of_bytes);
#else
  // The standard library's own source, where no system call gives random bytes.
  try {
    std::random_device source;
    for (std::size_t i = 0; i < count_of_bytes; ++i) {
      bytes[i] = static_cast<unsigned char>(source());
    }
    return true;
  } catch (const std::exception&) {
    // Where the source cannot be opened, as when no descriptor is left, the clock and a
    // count still make a name that is most likely free; one that is taken is tried again.
    static std::atomic<std::uint64_t> count{0};
    const auto now =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::seed_seq seed{static_cast<std::uint32_t>(now), static_cast<std::uint32_t>(now >> 32),
                       static_cast<std::uint32_t>(count.fetch_add(1))};
    std::mt19937 engine(seed);
    for (std::size_t i = 0; i < count_of_bytes; ++i)
      bytes[i] = static_cast<unsigned char>(engine());
    return true;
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
  // Both "/tmp" and "/tmp/" give "/tmp/x" for the name "x".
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
