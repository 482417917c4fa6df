#include "signals.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform_config.h"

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

// What happened to the process and its terminal since last asked; set by the handlers,
// and each taken with its clearing in one step, so that none that comes meanwhile is lost.
std::atomic<bool> stopped{false};
std::atomic<bool> resumed{false};
std::atomic<bool> resized{false};
static_assert(std::atomic<bool>::is_always_lock_free,
              "the handlers may only use lock-free atomics");

extern "C" void note_resumed(int /*signal_number*/) {
  resumed = true;
}

extern "C" void note_resized(int /*signal_number*/) {
  resized = true;
}

// Notes the stop, then stops the process as the signal would have without the handler, so
// that the shell tells the same; the handler is back once the process goes on.
extern "C" void note_stop_and_stop(int signal_number) {
  const int saved_errno = errno;
  stopped = true;
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  (void)::sigemptyset(&stop.sa_mask);
  struct sigaction ours {};
  (void)::sigaction(signal_number, &stop, &ours);
  sigset_t just_this;
  (void)::sigemptyset(&just_this);
  (void)::sigaddset(&just_this, signal_number);
  // Blocked while its handler runs, the signal stops the process once it is let through.
  (void)::raise(signal_number);
  (void)::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  (void)::sigaction(signal_number, &ours, nullptr);
  errno = saved_errno;
}

// The action that runs `handler`, with `held_meanwhile` held while it runs.
struct sigaction handled_by(void (*handler)(int), int flags, const sigset_t& held_meanwhile) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  action.sa_mask = held_meanwhile;
  return action;
}

// Sets `action` for `signal_number`, unless the caller set the signal to be ignored (as
// nohup does), which it then stays. Where the system refuses, the default stays: the
// operation is the same, without the removal or without the line following the screen.
void catch_unless_ignored(int signal_number, const struct sigaction& action) {
  struct sigaction previous {};
  if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
    (void)::sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace

void install_signal_handlers() {
  // The handlers stay until a signal they catch ends the process.
  const struct sigaction removal =
      handled_by(remove_watched_and_die, static_cast<int>(SA_RESETHAND), ending_signal_set());
  for_each_ending_signal([&](int signal_number) { catch_unless_ignored(signal_number, removal); });
  sigset_t nothing;
  (void)::sigemptyset(&nothing);
  catch_unless_ignored(SIGCONT, handled_by(note_resumed, SA_RESTART, nothing));
  for (const int signal_number : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    catch_unless_ignored(signal_number, handled_by(note_stop_and_stop, SA_RESTART, nothing));
  }
#ifdef SIGWINCH
  catch_unless_ignored(SIGWINCH, handled_by(note_resized, SA_RESTART, nothing));
#endif
#if QUARMEL_HAVE_SIGXFSZ
  const struct sigaction ignored = handled_by(SIG_IGN, 0, nothing);
  (void)::sigaction(SIGXFSZ, &ignored, nullptr);
#endif
}

removal_on_interrupt::~removal_on_interrupt() {
  stop();
}

void removal_on_interrupt::watch(const char* name) {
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

every_signal_held::every_signal_held() {
  sigset_t every_signal;
  (void)::sigfillset(&every_signal);
  holding_ = ::pthread_sigmask(SIG_BLOCK, &every_signal, &previous_) == 0;
}

every_signal_held::~every_signal_held() {
  if (holding_) (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

terminal_signals_seen terminal_signals_since_asked() {
  return {.stopped = stopped.exchange(false),
          .resumed = resumed.exchange(false),
          .resized = resized.exchange(false)};
}
