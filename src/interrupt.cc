#include "interrupt.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

namespace {

// The signals whose default action ends the process and that a handler can catch, by the
// names each system has. Left out: those of a fault in the program itself (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGTRAP, SIGABRT, SIGSYS, SIGEMT), whose state is then not to be trusted
// and which debuggers and sanitizers want, and SIGXFSZ, which the programs ignore so that a
// file-size limit fails the write instead.
// clang-format off
constexpr int ending_signals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM,
#ifdef SIGVTALRM
    SIGVTALRM,
#endif
#ifdef SIGPROF
    SIGPROF,
#endif
#ifdef SIGXCPU
    SIGXCPU,
#endif
// SIGIO, where it is not SIGPOLL, is ignored by default.
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
// Elsewhere SIGPWR may be ignored by default.
#if defined(SIGPWR) && defined(__linux__)
    SIGPWR,
#endif
};
// clang-format on

// Calls `visit` with each ending signal, the real-time ones included.
template <typename Visit>
void for_each_ending_signal(Visit visit) {
  for (const int signal_number : ending_signals) visit(signal_number);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    visit(signal_number);
  }
#endif
}

const sigset_t& ending_signal_set() {
  static const sigset_t set = [] {
    sigset_t signals;
    sigemptyset(&signals);
    for_each_ending_signal([&](int signal_number) { sigaddset(&signals, signal_number); });
    return signals;
  }();
  return set;
}

// Kept where a signal handler can reach it; the name changes only while nothing is watched.
char watched_name[PATH_MAX];
volatile std::sig_atomic_t watching = 0;

extern "C" void remove_watched_and_die(int signal_number) {
  if (watching != 0) (void)::unlink(watched_name);
  // The handler was reset on entry; the signal, blocked while it runs, then ends the process.
  (void)::raise(signal_number);
}

// Once per process: the handlers stay until a signal they catch ends it.
void install_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = remove_watched_and_die;
  action.sa_flags = static_cast<int>(SA_RESETHAND);
  action.sa_mask = ending_signal_set();
  for_each_ending_signal([&](int signal_number) {
    struct sigaction previous {};
    // A signal the caller chose to ignore stays ignored.
    if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
      (void)::sigaction(signal_number, &action, nullptr);
    }
  });
}

}  // namespace

removal_on_interrupt::~removal_on_interrupt() {
  stop();
}

void removal_on_interrupt::watch(const char* name) {
  install_handlers();
  // A handler that comes while the name changes sees that nothing is watched, so the
  // signals need not be held for it: the fences keep the copy between the two flags.
  watching = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const std::size_t length = std::strlen(name);
  if (length >= sizeof watched_name) return;
  std::memcpy(watched_name, name, length + 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  watching = 1;
}

void removal_on_interrupt::stop() {
  watching = 0;
}

interrupts_held::interrupts_held() {
  (void)::sigprocmask(SIG_BLOCK, &ending_signal_set(), &previous_);
}

interrupts_held::~interrupts_held() {
  (void)::sigprocmask(SIG_SETMASK, &previous_, nullptr);
}
