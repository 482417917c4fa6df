/*
 * Everything here turns on the effective user id: root drops to fixed numeric ids through setpriv,
 * while any other user starts the program directly. why_no_unprivileged_runs lets a caller find
 * out beforehand what would make run_unprivileged throw.
 */
#include "support/unprivileged.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace {

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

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
  if (tests_run_as_root() && !find_program("setpriv")) {
    return "setpriv is not on the PATH, so root cannot run the program as the user nobody";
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
  // Without root the groups argument has no effect, since the program keeps the groups of the
  // tests.
  if (!tests_run_as_root()) return run(program, arguments, options);
  const std::optional<std::filesystem::path> setpriv = find_program("setpriv");
  if (!setpriv) throw std::runtime_error(why_no_unprivileged_runs());
  // setpriv's own options come first; the program name ends them, so the arguments after it reach
  // the program.
  std::vector<std::string> command = {"--reuid=" + std::to_string(nobody),
                                      "--regid=" + std::to_string(nogroup), groups, program};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return run(*setpriv, command, options);
}
