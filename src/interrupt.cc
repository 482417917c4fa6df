#include "interrupt.h"

#include <unistd.h>

#include <climits>
#include <cstring>

namespace {

constexpr int interrupting_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};

// Kept where a signal handler can reach it; changed only while the signals are held.
char watched_name[PATH_MAX];
volatile std::sig_atomic_t watching = 0;

extern "C" void remove_watched_and_die(int signal_number) {
  if (watching != 0) (void)::unlink(watched_name);
  // The handler was reset on entry; the signal, blocked while it runs, then ends the process.
  (void)::raise(signal_number);
}

sigset_t interrupting_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : interrupting_signals) sigaddset(&set, signal_number);
  return set;
}

// Once per process: the handlers stay until a signal they catch ends it.
void install_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = remove_watched_and_die;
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

}  // namespace

removal_on_interrupt::~removal_on_interrupt() {
  stop();
}

void removal_on_interrupt::watch(const char* name) {
  const interrupts_held held;
  install_handlers();
  watching = 0;
  const std::size_t length = std::strlen(name);
  if (length >= sizeof watched_name) return;
  std::memcpy(watched_name, name, length + 1);
  watching = 1;
}

void removal_on_interrupt::stop() {
  watching = 0;
}

interrupts_held::interrupts_held() {
  const sigset_t blocked = interrupting_signal_set();
  (void)::sigprocmask(SIG_BLOCK, &blocked, &previous_);
}

interrupts_held::~interrupts_held() {
  (void)::sigprocmask(SIG_SETMASK, &previous_, nullptr);
}
