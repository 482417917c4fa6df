// The Windows programs write one piece at a time: the C++ runtime they are built with has no
// threads, so the media are not asked about.
#include "medium.h"

medium medium_of_open_file(int /*fd*/) {
  return medium::unknown;
}

medium medium_of_directory(const char* /*path*/) {
  return medium::unknown;
}

unsigned cores_at_hand() {
  return 1;
}
