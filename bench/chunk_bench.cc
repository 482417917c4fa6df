// How fast the copy loop moves a file for each copy method and chunk size, to choose the
// chunk size by measurement. The scratch file lies in QUARMEL_BENCH_DIR (default: the
// current directory), so the same binary measures any file system:
//
//   QUARMEL_BENCH_DIR=/dev/shm build/bench/bench/chunk_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "copy.h"
#include "file.h"

namespace {

constexpr std::size_t file_size = std::size_t{512} << 20;

std::string bench_path(const char* name) {
  const char* directory = std::getenv("QUARMEL_BENCH_DIR");
  return std::string(directory != nullptr ? directory : ".") + "/" + name;
}

// The source, written once per process with random bytes so that nothing compresses.
const std::string& source_file() {
  static const std::string path = [] {
    const std::string name = bench_path("chunk_bench.source");
    const file_descriptor out = open_for_writing(name.c_str());
    std::vector<char> block(std::size_t{1} << 20);
    std::mt19937_64 random(7);
    for (std::size_t written = 0; written < file_size; written += block.size()) {
      for (char& c : block) c = static_cast<char>(random());
      if (!out.is_open() || ::write(out.get(), block.data(), block.size()) < 0) {
        throw std::runtime_error("cannot write " + name);
      }
    }
    return name;
  }();
  return path;
}

void copy_whole_file(benchmark::State& state, copy_method method) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  const std::string target = bench_path("chunk_bench.target");
  const copy_buffer buffer = take_copy_buffer();
  for (auto _ : state) {
    file_status status;
    const file_descriptor in = open_for_reading(source_file().c_str(), status);
    const file_descriptor out = open_for_writing(target.c_str());
    copy_stream stream{.from = in.get(),
                       .to = out.get(),
                       .buffer = buffer.get(),
                       .method = method,
                       .method_chosen = true};
    std::size_t copied = 0;
    for (step_result result{}; !result.at_end && copied < file_size; copied += result.count) {
      result = move_bytes(stream, chunk);
      if (result.read_error != 0 || result.write_error != 0) state.SkipWithError("copy failed");
    }
    if (stream.method != method) state.SkipWithError("the file system refused this method");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file_size));
  ::unlink(target.c_str());
}

void kernel_copy(benchmark::State& state) {
  copy_whole_file(state, copy_method::kernel_copy);
}
void send_file(benchmark::State& state) {
  copy_whole_file(state, copy_method::send_file);
}
void read_write(benchmark::State& state) {
  copy_whole_file(state, copy_method::read_write);
}

// Reads and writes go through the one buffer, so their chunk cannot exceed it.
BENCHMARK(kernel_copy)->RangeMultiplier(4)->Range(128 << 10, 32 << 20)->UseRealTime();
BENCHMARK(send_file)->RangeMultiplier(4)->Range(128 << 10, 32 << 20)->UseRealTime();
BENCHMARK(read_write)->RangeMultiplier(2)->Range(128 << 10, copy_buffer_size)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::unlink(bench_path("chunk_bench.source").c_str());
  return 0;
}
