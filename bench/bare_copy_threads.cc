// The yardstick of a split that writes several pieces at once: threads that do nothing but
// copy_file_range the input into pieces of their own, each taking the next piece number
// as it finishes one, with no listing, no checks and no cleanup. The pieces are named
// as a split names them, in the current directory. With "sync", each thread also syncs
// each piece it wrote (fdatasync) before it takes the next: the yardstick of a split whose
// pieces are on their medium when it ends.
//
//   bare_copy_threads SOURCE PIECE_BYTES THREADS [sync]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct job {
  int source = -1;
  std::string stem;
  std::int64_t size = 0;
  std::int64_t piece = 0;
  std::int64_t pieces = 0;
  std::atomic<std::int64_t> next{0};
  std::atomic<bool> failed{false};
  bool sync = false;
};

bool copy_piece(job& work, std::int64_t index) {
  char name[4096];
  std::snprintf(name, sizeof name, "%s.%03lld", work.stem.c_str(),
                static_cast<long long>(index + 1));
  const int out = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return false;
  off_t offset = index * work.piece;
  const off_t end = std::min(offset + work.piece, work.size);
  bool whole = true;
  while (offset < end) {
    const ssize_t moved = ::copy_file_range(work.source, &offset, out, nullptr,
                                            static_cast<std::size_t>(end - offset), 0);
    if (moved <= 0) {
      whole = false;
      break;
    }
  }
  if (work.sync && ::fdatasync(out) != 0) whole = false;
  return ::close(out) == 0 && whole;
}

void copy_pieces(job& work) {
  for (std::int64_t index; (index = work.next.fetch_add(1)) < work.pieces;) {
    if (!copy_piece(work, index)) work.failed = true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "sync")) {
    std::fprintf(stderr, "usage: %s SOURCE PIECE_BYTES THREADS [sync]\n", argv[0]);
    return 2;
  }
  job work;
  work.sync = argc == 5;
  work.source = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (work.source < 0 || ::fstat(work.source, &status) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  const std::string path = argv[1];
  work.stem = path.substr(path.rfind('/') + 1);
  work.size = status.st_size;
  work.piece = std::atoll(argv[2]);
  const int threads = std::atoi(argv[3]);
  if (work.piece <= 0 || threads <= 0) return 2;
  work.pieces = (work.size + work.piece - 1) / work.piece;
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(copy_pieces, std::ref(work));
  for (std::thread& thread : pool) thread.join();
  if (work.failed) {
    std::fputs("a piece failed\n", stderr);
    return 1;
  }
  return 0;
}
