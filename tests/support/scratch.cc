/*
 * Makes a uniquely named directory and deletes it on destruction; the fixture enters it before a
 * test and leaves it in TearDown, before its scratch_ member is destroyed.
 */
#include "support/scratch.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace fs = std::filesystem;

scratch_directory::scratch_directory() {
  std::string name = (fs::temp_directory_path() / "quarmel-test-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  path_ = name;
}

scratch_directory::~scratch_directory() {
  // With an error_code, remove_all reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void test_in_scratch_directory::SetUp() {
  previous_ = fs::current_path();
  fs::current_path(scratch_.path());
}

void test_in_scratch_directory::TearDown() {
  fs::current_path(previous_);
}
