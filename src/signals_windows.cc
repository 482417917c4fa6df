// The signals on Windows: the console's control events that interrupt the process (Ctrl-C,
// Ctrl-Break, the console window closed, logging off or shutting down) remove a
// half-written file.
#include <cstring>
#include <string>

#include "signals.h"
#include "system_windows.h"

namespace {

// Kept where the control handler, which runs on a thread of its own, reaches it; changed
// only while the lock is held. The lock is a critical section, since holds nest.
struct watch_state {
  CRITICAL_SECTION lock;
  std::wstring names[most_watched_names];  // empty where nothing is watched
  watch_state() { ::InitializeCriticalSection(&lock); }
};

watch_state& state() {
  static watch_state the_state;
  return the_state;
}

BOOL WINAPI remove_watched_and_go_on(DWORD /*event*/) {
  // The lock is never given back: the next handler ends the process, and no rename may
  // come after the removal. A file still open goes once its handle is closed.
  ::EnterCriticalSection(&state().lock);
  for (std::wstring& name : state().names) {
    if (!name.empty()) (void)::DeleteFileW(name.c_str());
    name.clear();
  }
  return FALSE;
}

}  // namespace

// Set after the entry point's own handlers, so called before them. Windows has neither a
// signal to ignore nor a file-size limit that ends the process.
void install_signal_handlers() {
  (void)::SetConsoleCtrlHandler(remove_watched_and_go_on, TRUE);
}

removal_on_interrupt::~removal_on_interrupt() {
  stop();
}

void removal_on_interrupt::watch(const char* name) {
  const interrupts_held held;
  stop();
  for (int index = 0; index < most_watched_names; ++index) {
    if (!state().names[index].empty()) continue;
    state().names[index] = wide_name(name);
    if (!state().names[index].empty()) slot_ = index;
    return;
  }
}

void removal_on_interrupt::stop() {
  const interrupts_held held;
  if (slot_ >= 0) state().names[slot_].clear();
  slot_ = -1;
}

interrupts_held::interrupts_held() : previous_{} {
  ::EnterCriticalSection(&state().lock);
}

interrupts_held::~interrupts_held() {
  ::LeaveCriticalSection(&state().lock);
}
