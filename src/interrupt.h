// Removing a half-written file when a signal ends the process, and holding such signals
// back while a file changes names.
#pragma once

#include <string>

#if defined(_WIN32)
// On Windows holding takes the lock that the console's control handler takes too.
struct held_interrupts {};
#else
#include <csignal>
using held_interrupts = sigset_t;
#endif

/// While it watches a name, a signal that ends the process and can be caught (SIGHUP,
/// SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
/// SIGPOLL, the real-time signals and those of the system's own, each unless ignored; not
/// SIGXFSZ, nor a signal of a fault in the program; on Windows Ctrl-C, Ctrl-Break and the
/// console's closing) first removes the file of that name. Up to most_watched_names watch
/// at a time, each its own name; they are started on the thread that takes the signals,
/// and may be stopped on any.
class removal_on_interrupt {
 public:
  removal_on_interrupt() = default;
  /// Stops watching.
  ~removal_on_interrupt();
  removal_on_interrupt(const removal_on_interrupt&) = delete;
  removal_on_interrupt& operator=(const removal_on_interrupt&) = delete;

  /// Watches `name` from now on, in place of what it watched; one beyond the most is not
  /// watched.
  void watch(const char* name);
  /// Nothing is removed from now on.
  void stop();

 private:
  int slot_ = -1;
  std::string name_;  // what the handler removes, kept unchanged while it is watched
};

/// How many names can be watched at once: every piece of a split, and more.
inline constexpr int most_watched_names = 1024;

/// Holds those signals back while it lives, so that what happens meanwhile is
/// never cut short between two steps; one that came meanwhile acts when it ends.
class interrupts_held {
 public:
  interrupts_held();
  ~interrupts_held();
  interrupts_held(const interrupts_held&) = delete;
  interrupts_held& operator=(const interrupts_held&) = delete;

 private:
  held_interrupts previous_;
};
