#include "interrupt.h"

#include <unistd.h>

#include <atomic>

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

// The watched names, where a signal handler can reach them: each slot leads to the name
// one watch keeps, unchanged for as long as the slot leads to it, or to nothing.
std::atomic<const char*> watched[most_watched_names];
static_assert(std::atomic<const char*>::is_always_lock_free, "the handler reads the slots");

extern "C" void remove_watched_and_die(int signal_number) {
  for (const std::atomic<const char*>& slot : watched) {
    if (const char* name = slot.load(std::memory_order_acquire)) (void)::unlink(name);
  }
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
  stop();
  // The name is whole before a slot leads to it, so the signals need not be held for it.
  name_ = name;
  for (int index = 0; index < most_watched_names; ++index) {
    const char* nothing = nullptr;
    if (watched[index].compare_exchange_strong(nothing, name_.c_str())) {
      slot_ = index;
      return;
    }
  }
}

void removal_on_interrupt::stop() {
  if (slot_ < 0) return;
  watched[slot_].store(nullptr, std::memory_order_release);
  slot_ = -1;
}

// The calling thread's mask: the split's workers have threads of their own.
interrupts_held::interrupts_held() {
  (void)::pthread_sigmask(SIG_BLOCK, &ending_signal_set(), &previous_);
}

interrupts_held::~interrupts_held() {
  (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}
