#include "support/unprivileged.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "support/scratch.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

// Whether the user nobody may use `path`: search every directory on the way to it, and
// read and run what it names, by its mode bits as the system weighs them for that user.
bool unprivileged_user_reaches(const fs::path& path) {
  const fs::path whole = fs::absolute(path);
  for (fs::path at = whole;; at = at.parent_path()) {
    struct stat status {};
    if (::stat(at.c_str(), &status) != 0) return false;
    const mode_t wanted = at == whole && !S_ISDIR(status.st_mode) ? 05 : 01;
    const unsigned shift = status.st_uid == nobody ? 6U : status.st_gid == nogroup ? 3U : 0U;
    if (((status.st_mode >> shift) & wanted) != wanted) return false;
    if (at == at.root_path()) return true;
  }
}

// A directory the user nobody can reach, for copies of what it must run from a build tree
// it cannot reach, such as one in /root or in a directory made by mktemp -d. Made once for
// the test process and removed when it ends.
const fs::path& reachable_copies() {
  static const scratch_directory copies;
  static const bool opened = [] {
    fs::permissions(copies.path(), fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
    return true;
  }();
  (void)opened;
  return copies.path();
}

// `path` itself where the user nobody reaches it, else a copy of it that it reaches.
fs::path as_unprivileged_user_reaches(const fs::path& path) {
  if (unprivileged_user_reaches(path)) return path;
  fs::path copy = reachable_copies() / path.filename();
  if (!fs::exists(copy)) {
    fs::copy_file(path, copy);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  return copy;
}

}  // namespace

bool tests_run_as_root() {
  return ::geteuid() == 0;
}

uid_t unprivileged_user() {
  return tests_run_as_root() ? nobody : ::geteuid();
}

gid_t unprivileged_group() {
  return tests_run_as_root() ? nogroup : ::getegid();
}

std::string why_no_unprivileged_runs() {
  if (!tests_run_as_root()) return "";
  if (!find_program("setpriv")) {
    return "setpriv is not on the PATH, so root cannot run the program as the user nobody";
  }
  if (!unprivileged_user_reaches(reachable_copies())) {
    return "the user nobody cannot reach the temporary directory " +
           fs::temp_directory_path().string() +
           ", where the tests would copy the programs for it and make its files";
  }
  return "";
}

void give_to_unprivileged_user(const std::filesystem::path& path) {
  if (!tests_run_as_root()) return;
  // Changes this one path only, not what a directory already holds.
  if (::chown(path.c_str(), nobody, nogroup) != 0) {
    throw std::runtime_error("chown " + path.string() + ": " + std::strerror(errno));
  }
}

run_result run_unprivileged(const std::string& program, const std::vector<std::string>& arguments,
                            const run_options& options, const std::string& groups) {
  if (!tests_run_as_root()) return run(program, arguments, options);
  const std::optional<std::filesystem::path> setpriv = find_program("setpriv");
  if (!setpriv) throw std::runtime_error(why_no_unprivileged_runs());
  std::vector<std::string> command = {"--reuid=" + std::to_string(nobody),
                                      "--regid=" + std::to_string(nogroup), groups,
                                      as_unprivileged_user_reaches(program).string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  run_options as_nobody = options;
  if (!shim_environment(options).empty()) {
    as_nobody.fault_shim = as_unprivileged_user_reaches(options.fault_shim);
  }
  return run(*setpriv, command, as_nobody);
}
