// POSIX threads themselves: the C++ library's own do not build everywhere this does (libc++
// asks glibc for calls that a strict POSIX build hides).
#include "workers.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "signals.h"

// What a thread is handed when it starts.
struct thread_start {
  workers::state* shared = nullptr;
  unsigned number = 0;
};

struct workers::state {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t work_ready = PTHREAD_COND_INITIALIZER;
  pthread_cond_t job_ended{};  // waited on by the steady clock, once made
  bool job_ended_made = false;
  // In line, first first; taken out by moving the rest up, so that no thread but the one
  // that hands jobs in allocates or frees, and no thread gets an allocator arena of its own.
  std::vector<std::function<void(unsigned)>> jobs;
  std::uint64_t ended = 0;
  std::uint64_t seen = 0;
  bool closing = false;
  std::vector<thread_start> starts;
  std::vector<pthread_t> threads;
};

namespace {

// Holds a mutex while it lives.
class locked {
 public:
  explicit locked(pthread_mutex_t& mutex) : mutex_(mutex) { (void)::pthread_mutex_lock(&mutex_); }
  ~locked() { (void)::pthread_mutex_unlock(&mutex_); }
  locked(const locked&) = delete;
  locked& operator=(const locked&) = delete;

 private:
  pthread_mutex_t& mutex_;
};

// A thread's life: the next job in line, until there is none and the pool closes.
extern "C" void* serve(void* start) {
  workers::state& shared = *static_cast<thread_start*>(start)->shared;
  const unsigned number = static_cast<thread_start*>(start)->number;
  const locked held(shared.lock);
  for (;;) {
    while (!shared.closing && shared.jobs.empty()) {
      (void)::pthread_cond_wait(&shared.work_ready, &shared.lock);
    }
    if (shared.jobs.empty()) return nullptr;
    const std::function<void(unsigned)> job = std::move(shared.jobs.front());
    shared.jobs.erase(shared.jobs.begin());
    (void)::pthread_mutex_unlock(&shared.lock);
    job(number);
    (void)::pthread_mutex_lock(&shared.lock);
    ++shared.ended;
    (void)::pthread_cond_broadcast(&shared.job_ended);
  }
}

// The steady clock's time `patience` from now.
timespec steady_time_after(std::chrono::milliseconds patience) {
  timespec now{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::int64_t nanoseconds =
      now.tv_nsec + std::chrono::duration_cast<std::chrono::nanoseconds>(patience).count();
  now.tv_sec += static_cast<time_t>(nanoseconds / 1000000000);
  now.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
  return now;
}

}  // namespace

workers::workers(unsigned count) : state_(std::make_unique<state>()) {
  // One job at a time runs on the caller's thread, as it is handed in.
  if (count < 2) return;
  pthread_condattr_t steady{};
  if (::pthread_condattr_init(&steady) != 0) return;
  state_->job_ended_made = ::pthread_condattr_setclock(&steady, CLOCK_MONOTONIC) == 0 &&
                           ::pthread_cond_init(&state_->job_ended, &steady) == 0;
  (void)::pthread_condattr_destroy(&steady);
  // Without a condition to wait on, no thread starts and the caller runs every job.
  if (!state_->job_ended_made) return;
  state_->jobs.reserve(2 * std::size_t{count});
  state_->starts.resize(count);
  state_->threads.reserve(count);
  // A thread starts with the signals its starter holds, and these keep every one held for
  // good: only the caller's thread takes them, also a stop while it has the terminal set to
  // answer a question.
  const every_signal_held held;
  if (!held.holding()) return;
  for (unsigned number = 0; number < count; ++number) {
    state_->starts[number] = {.shared = state_.get(), .number = number};
    pthread_t thread{};
    // Where the system lets no more threads start, those that did run every job.
    if (::pthread_create(&thread, nullptr, serve, &state_->starts[number]) != 0) break;
    state_->threads.push_back(thread);
  }
}

workers::~workers() {
  {
    const locked held(state_->lock);
    state_->closing = true;
  }
  (void)::pthread_cond_broadcast(&state_->work_ready);
  for (const pthread_t thread : state_->threads) (void)::pthread_join(thread, nullptr);
  if (state_->job_ended_made) (void)::pthread_cond_destroy(&state_->job_ended);
  (void)::pthread_cond_destroy(&state_->work_ready);
  (void)::pthread_mutex_destroy(&state_->lock);
}

unsigned workers::size() const {
  return std::max(1U, static_cast<unsigned>(state_->threads.size()));
}

void workers::run(std::function<void(unsigned thread)> job) {
  // Without a thread, each job runs on the caller's as it is handed in.
  if (state_->threads.empty()) {
    job(0);
    return;
  }
  {
    const locked held(state_->lock);
    state_->jobs.push_back(std::move(job));
  }
  (void)::pthread_cond_signal(&state_->work_ready);
}

bool workers::wait_for_an_end(std::optional<std::chrono::milliseconds> patience) {
  // Every job handed in has ended already.
  if (state_->threads.empty()) return true;
  const locked held(state_->lock);
  const timespec deadline = patience ? steady_time_after(*patience) : timespec{};
  int waited = 0;
  while (state_->ended == state_->seen && waited != ETIMEDOUT) {
    waited = patience ? ::pthread_cond_timedwait(&state_->job_ended, &state_->lock, &deadline)
                      : ::pthread_cond_wait(&state_->job_ended, &state_->lock);
  }
  const bool ended = state_->ended != state_->seen;
  state_->seen = state_->ended;
  return ended;
}
