// Threads beside the caller's, each running one job at a time: how a split writes its
// pieces, in parallel where that gains. They take no signal, so that the caller's
// thread alone handles each, and nothing its handlers read changes under them on another
// thread. With one job at a time, and where no thread can start, each job runs on the
// caller's thread as it is handed in.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

/// A fixed number of threads that run the jobs handed to them in turn.
class workers {
 public:
  /// Starts up to `count` threads: as many as the system lets start, and none for one.
  explicit workers(unsigned count);
  /// Lets every job handed in end, then ends the threads.
  ~workers();
  workers(const workers&) = delete;
  workers& operator=(const workers&) = delete;

  /// How many jobs run at once, at least 1.
  unsigned size() const;
  /// Hands `job` to the next free thread, which calls it with its number, 0 to size() - 1;
  /// it waits in line while every thread is busy. A job must not throw.
  void run(std::function<void(unsigned thread)> job);
  /// Waits until a job has ended since the last call, or `patience` has passed (without
  /// one, for as long as it takes); whether one had.
  bool wait_for_an_end(std::optional<std::chrono::milliseconds> patience);

  /// What the threads share, as each system has it.
  struct state;

 private:
  std::unique_ptr<state> state_;
};
