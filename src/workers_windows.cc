// The Windows programs' C++ runtime has no threads: each job runs on the caller's thread as
// it is handed in, so a split there writes one piece at a time whatever it is asked.
#include "workers.h"

struct workers::state {};

workers::workers(unsigned /*count*/) {}

workers::~workers() = default;

unsigned workers::size() const {
  return 1;
}

void workers::run(std::function<void(unsigned thread)> job) {
  job(0);
}

bool workers::wait_for_an_end(std::optional<std::chrono::milliseconds> /*patience*/) {
  return true;
}
