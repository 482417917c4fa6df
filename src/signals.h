// Every signal disposition the programs have, set once at start-up, and every hold: a
// half-written file removed when a signal ends the process, such signals held back while
// a file changes names, the terminal's stops, resumptions and resizes noted, and the
// workers' threads kept from taking any signal.
#pragma once

#include <string>

#if defined(_WIN32)
// On Windows holding takes the lock that the console's control handler takes too.
struct held_interrupts {};
#else
#include <csignal>
using held_interrupts = sigset_t;
#endif

/// Sets the handlers, once, before anything is written: a signal the caller ignored stays
/// ignored, and SIGXFSZ is ignored, so that a file-size limit fails the write instead of
/// ending the process halfway.
void install_signal_handlers();

/// While it watches a name, a signal that ends the process and can be caught (SIGHUP,
/// SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
/// SIGPOLL, the real-time signals and those of the system's own, each unless ignored; not
/// SIGXFSZ, nor a signal of a fault in the program; on Windows Ctrl-C, Ctrl-Break and the
/// console's closing) first removes the file of that name, once the handlers are installed.
/// Up to most_watched_names watch at a time, each its own name; they are started on the
/// thread that takes the signals, and may be stopped on any.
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

#ifndef _WIN32
/// Holds every signal on the calling thread while it lives, unless the system refuses; a
/// thread started meanwhile keeps them all held for good.
class every_signal_held {
 public:
  every_signal_held();
  ~every_signal_held();
  every_signal_held(const every_signal_held&) = delete;
  every_signal_held& operator=(const every_signal_held&) = delete;

  /// Whether the signals are held.
  bool holding() const { return holding_; }

 private:
  sigset_t previous_{};
  bool holding_ = false;
};

/// What the terminal's signals told since last asked.
struct terminal_signals_seen {
  bool stopped = false;  // SIGTSTP, SIGTTIN or SIGTTOU stopped the process
  bool resumed = false;  // SIGCONT came, whether the process was stopped or not
  bool resized = false;  // SIGWINCH: the terminal changed its size
};

/// What the terminal's signals told since this was last asked; it is then forgotten.
terminal_signals_seen terminal_signals_since_asked();
#endif
