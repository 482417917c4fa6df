#include "file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

file_descriptor& file_descriptor::operator=(file_descriptor&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

file_descriptor::~file_descriptor() {
  close();
}

int file_descriptor::close() {
  if (fd_ < 0) return 0;
  const int result = ::close(fd_);
  fd_ = -1;
  return result;
}

file_descriptor open_for_reading(const char* name) {
  // Opening a FIFO without O_NONBLOCK waits for a writer, perhaps for ever; reads block
  // again once it is open.
  file_descriptor fd(::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.is_open()) return fd;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
  // Read-ahead advice only speeds things up; a file system that ignores it loses nothing.
  (void)posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

file_descriptor open_for_writing(const char* name) {
  return file_descriptor(::open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
}

bool fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lower descriptors are open by now, so this one is the lowest free.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) return false;
    if (opened != fd) {
      (void)::close(opened);
      errno = EBADF;
      return false;
    }
  }
  return true;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}
