#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// Kept where a signal handler can reach it, so an interrupted join leaves nothing behind.
constexpr char pending_template[] = ".quarmel-join-XXXXXX";
char pending_name[sizeof pending_template];
volatile std::sig_atomic_t pending = 0;
constexpr int interrupting_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};

extern "C" void remove_pending_and_die(int signal_number) {
  if (pending != 0) ::unlink(pending_name);
  // The handler was reset on entry; the signal, blocked while it runs, then ends the process.
  ::raise(signal_number);
}

sigset_t interrupting_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : interrupting_signals) sigaddset(&set, signal_number);
  return set;
}

void remove_pending_on_interrupt() {
  struct sigaction action {};
  action.sa_handler = remove_pending_and_die;
  action.sa_flags = static_cast<int>(SA_RESETHAND);
  action.sa_mask = interrupting_signal_set();
  for (const int signal_number : interrupting_signals) {
    struct sigaction previous {};
    // A signal the caller chose to ignore stays ignored.
    if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
      (void)::sigaction(signal_number, &action, nullptr);
    }
  }
}

// Creates the file under a fresh temporary name; a signal cannot come between the
// creation and the note that the name is to be removed.
file_descriptor create_pending_file() {
  remove_pending_on_interrupt();
  const sigset_t blocked = interrupting_signal_set();
  sigset_t previous;
  (void)::sigprocmask(SIG_BLOCK, &blocked, &previous);
  std::memcpy(pending_name, pending_template, sizeof pending_template);
  file_descriptor file(::mkostemp(pending_name, O_CLOEXEC));
  if (file.is_open()) pending = 1;
  (void)::sigprocmask(SIG_SETMASK, &previous, nullptr);
  return file;
}

naming named() {
  pending = 0;
  return naming::named;
}

}  // namespace

output_file::output_file() : file_(create_pending_file()) {
  if (!file_.is_open()) return;
  // mkostemp makes the file private; the merged file gets the mode any new file gets.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(file_.get(), 0666 & ~mask) != 0) {
    const int error = errno;
    file_.close();
    errno = error;
  }
}

output_file::~output_file() {
  if (pending != 0) ::unlink(pending_name);
  pending = 0;
}

naming give_final_name(output_file& /*output*/, const std::string& name, bool replace) {
  if (pending == 0) {
    errno = EBADF;
    return naming::failed;
  }
  if (replace) return ::rename(pending_name, name.c_str()) == 0 ? named() : naming::failed;
  if (::renameat2(AT_FDCWD, pending_name, AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
    return named();
  }
  if (errno == EEXIST) return naming::name_taken;
  if (errno != EINVAL && errno != ENOSYS) return naming::failed;
  // Without no-replace renames a hard link still refuses an existing name; the object then
  // removes the temporary name.
  if (::link(pending_name, name.c_str()) == 0) return naming::named;
  return errno == EEXIST ? naming::name_taken : naming::failed;
}
