// Sparse files, end to end: holes stay holes in the pieces and the merged file, the bytes
// read back are those of the original, and the copy calls follow the data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <thread>

#include "platform_config.h"
#include "support/run.h"
#include "support/terminal.h"

namespace fs = std::filesystem;

namespace {

// A file of `size` bytes that holds `bytes` at `offset` for each extent and holes between.
struct extent {
  std::uint64_t offset;
  std::string bytes;
};
struct sparse_layout {
  std::uint64_t size;
  std::vector<extent> extents;
};

void write_sparse(const fs::path& path, const sparse_layout& layout) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(layout.size)) != 0) {
    throw std::runtime_error("cannot create " + path.string());
  }
  for (const extent& e : layout.extents) {
    if (::pwrite(fd, e.bytes.data(), e.bytes.size(), static_cast<off_t>(e.offset)) !=
        static_cast<ssize_t>(e.bytes.size())) {
      throw std::runtime_error("cannot write " + path.string());
    }
  }
  if (::close(fd) != 0) throw std::runtime_error("cannot close " + path.string());
}

// Puts the bytes of [from, from + bytes.size()) of the layout into `bytes`.
void fill_with_bytes_of(const sparse_layout& layout, std::uint64_t from, std::span<char> bytes) {
  std::fill(bytes.begin(), bytes.end(), '\0');
  for (const extent& e : layout.extents) {
    const std::uint64_t begin = std::max(e.offset, from);
    const std::uint64_t end = std::min(e.offset + e.bytes.size(), from + bytes.size());
    for (std::uint64_t at = begin; at < end; ++at) bytes[at - from] = e.bytes[at - e.offset];
  }
}

// The bytes of [from, from + length) of the layout.
std::string bytes_of(const sparse_layout& layout, std::uint64_t from, std::uint64_t length) {
  std::string bytes(static_cast<std::size_t>(length), '\0');
  fill_with_bytes_of(layout, from, bytes);
  return bytes;
}

// Bytes of data of the layout in [from, from + length), and how many extents they are in.
std::pair<std::uint64_t, std::uint64_t> data_within(const sparse_layout& layout, std::uint64_t from,
                                                    std::uint64_t length) {
  std::uint64_t bytes = 0;
  std::uint64_t extents = 0;
  for (const extent& e : layout.extents) {
    const std::uint64_t begin = std::max(e.offset, from);
    const std::uint64_t end = std::min(e.offset + e.bytes.size(), from + length);
    if (begin >= end) continue;
    bytes += end - begin;
    ++extents;
  }
  return {bytes, extents};
}

std::uint64_t allocated(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) throw std::runtime_error("cannot stat " + path.string());
  return static_cast<std::uint64_t>(status.st_blocks) * 512;
}

// Whether the outputs keep holes: the programs were built to look for them, and the file
// system of `dir` keeps a hole and tells where it is.
bool keeps_holes(const fs::path& dir) {
  if (!QUARMEL_HAVE_SEEK_DATA) return false;
  const fs::path probe = dir / "hole-probe";
  write_sparse(probe, {1 << 20, {{512 << 10, std::string(4096, 'd')}}});
  const int fd = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC);
  const off_t data = fd < 0 ? -1 : ::lseek(fd, 0, SEEK_DATA);
  if (fd >= 0) ::close(fd);
  const bool keeps = data == (512 << 10) && allocated(probe) < (64 << 10);
  fs::remove(probe);
  return keeps;
}

// A file holds at most the data it was given plus a few blocks per extent: the blocks its
// extents' ends share with the holes, and what the file system keeps to find them.
testing::AssertionResult holds_little_more_than(const fs::path& path, const sparse_layout& layout,
                                                std::uint64_t from, std::uint64_t length) {
  const auto [data, extents] = data_within(layout, from, length);
  const std::uint64_t allowed = data + (extents + 1) * 3 * 4096;
  const std::uint64_t used = allocated(path);
  if (used <= allowed) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << path.filename() << " takes " << used << " bytes of disk for " << data
         << " bytes of data in " << extents << " extents";
}

// Whether the file holds [from, from + length) of the layout, read byte for byte: around
// the page cache where the file system allows it, as gibibytes of holes cached as zeroed
// pages cost seconds, and through one buffer, as would a fresh one for each block.
testing::AssertionResult holds_every_byte(const fs::path& path, const sparse_layout& layout,
                                          std::uint64_t from, std::uint64_t length) {
  if (fs::file_size(path) != length) {
    return testing::AssertionFailure()
           << path.filename() << " has " << fs::file_size(path) << " bytes, not " << length;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return testing::AssertionFailure() << "cannot open " << path;
  constexpr std::size_t block_size = 1 << 20;
  const std::unique_ptr<char, decltype(&std::free)> block(
      static_cast<char*>(std::aligned_alloc(4096, block_size)), &std::free);
  std::string expected(block_size, '\0');
  for (std::uint64_t at = 0; at < length;) {
    const ssize_t got = ::pread(fd, block.get(), block_size, static_cast<off_t>(at));
    if (got <= 0) {
      ::close(fd);
      return testing::AssertionFailure() << "cannot read " << path << " at " << at;
    }
    const auto size = static_cast<std::size_t>(got);
    fill_with_bytes_of(layout, from + at, {expected.data(), size});
    if (std::string_view(block.get(), size) != std::string_view(expected.data(), size)) {
      ::close(fd);
      return testing::AssertionFailure()
             << path.filename() << " differs in the " << size << " bytes at " << at;
    }
    at += size;
  }
  ::close(fd);
  return testing::AssertionSuccess();
}

std::string quarmex_join_out(const std::string& size, const std::vector<std::string>& pieces) {
  std::string out = "Creating merged file `f`.\nComplete size: " + size + " in " +
                    std::to_string(pieces.size()) + " files.\n";
  for (const std::string& piece : pieces) out += "Processing file `" + piece + "'...\n";
  return out + "Done!\n";
}

// Of 2500000 bytes, cut at 1000000 and 2000000, with holes where each row says.
struct sparse_case {
  const char* what;
  std::vector<extent> extents;
};

const sparse_case sparse_cases[] = {
    {"a hole at the start", {{1200000, random_bytes(1300000, 1)}}},
    {"a hole in the middle across both piece boundaries",
     {{0, random_bytes(300000, 2)}, {2200000, random_bytes(300000, 3)}}},
    {"a hole at the end", {{0, random_bytes(1300000, 4)}}},
    {"data across a piece boundary between holes", {{900000, random_bytes(200000, 5)}}},
    {"holes only", {}},
};

const std::string split_out =
    "Splitting f into 3 pieces.\n"
    "f.001\t\t\t1000000 bytes\nf.002\t\t\t1000000 bytes\nf.003\t\t\t500000 bytes\n";

// How the file system answers the program's questions about holes.
struct seek_answers {
  const char* what;
  std::vector<std::string> environment;
  bool keeps_holes;  // whether the outputs may be expected to keep them
};

const seek_answers answers[] = {
    {"holes are found", {}, true},
    {"the file system refuses to look for holes", {"QUARMEL_SHIM_SEEKS=refused"}, false},
    {"the file system reports all data", {"QUARMEL_SHIM_SEEKS=all data"}, false},
};

TEST(SparseOnEveryCopyPath, RoundTripsKeepTheBytesAndTheHoles) {
  scratch_directory probe;
  const bool holes = keeps_holes(probe.path());
  if (!holes) std::cout << "no holes are kept here: disk use is not checked\n";
  for (const seek_answers& a : answers) {
    for (const sparse_case& c : sparse_cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + a.what);
      const sparse_layout layout{2500000, c.extents};
      const std::string data = bytes_of(layout, 0, layout.size);
      scratch_directory dir;
      fs::create_directory(dir / "out");
      write_sparse(dir / "f", layout);
      const run_options in_dir{.directory = dir.path(), .environment = a.environment};
      const run_result split = run(quarmex, {"-s", "f", "1000000b"}, in_dir);
      EXPECT_EQ(split.out, split_out);
      EXPECT_EQ(split.err, "");
      EXPECT_EQ(split.status, 0);
      const run_options in_out{.directory = dir / "out", .environment = a.environment};
      const run_result plain = run(quarmex, {"-j", "../f.001"}, in_out);
      EXPECT_EQ(plain.out, quarmex_join_out("2500000", {"../f.001", "../f.002", "../f.003"}));
      EXPECT_EQ(plain.err, "");
      EXPECT_EQ(plain.status, 0);
      fs::rename(dir / "out/f", dir / "out/plain");
      const run_result console = run(quarmel, {"-j", "../f.001"}, in_out);
      EXPECT_EQ(console.out,
                "Creating merged file `f`.\nComplete size: 2500000 in 3 files.\n\n"
                "Done!\n");
      EXPECT_EQ(console.err, "");
      EXPECT_EQ(console.status, 0);

      EXPECT_TRUE(same_tree(tree(dir.path()), {{"f", data},
                                               {"f.001", data.substr(0, 1000000)},
                                               {"f.002", data.substr(1000000, 1000000)},
                                               {"f.003", data.substr(2000000)},
                                               {"out", "<dir>"},
                                               {"out/plain", data},
                                               {"out/f", data}}));
      if (!holes || !a.keeps_holes) continue;
      EXPECT_TRUE(holds_little_more_than(dir / "f.001", layout, 0, 1000000));
      EXPECT_TRUE(holds_little_more_than(dir / "f.002", layout, 1000000, 1000000));
      EXPECT_TRUE(holds_little_more_than(dir / "f.003", layout, 2000000, 500000));
      EXPECT_TRUE(holds_little_more_than(dir / "out/plain", layout, 0, layout.size));
      EXPECT_TRUE(holds_little_more_than(dir / "out/f", layout, 0, layout.size));
    }
  }
}

// Offsets past 32 bits in the pieces and the join, and a stretch of data across 4 GiB and a
// piece boundary.
TEST(SparseOnEveryCopyPath, RoundTripBeyondFourGiBKeepsEveryByteAndTheHoles) {
  constexpr std::uint64_t gib = std::uint64_t{1} << 30;
  const sparse_layout layout{(9 * gib >> 1) + 12345,
                             {{0, random_bytes(4096, 1)},
                              {4 * gib - 2048, random_bytes(4096, 2)},
                              {(9 * gib >> 1) + 12345 - 5000, random_bytes(5000, 3)}}};
  scratch_directory dir;
  const bool holes = keeps_holes(dir.path());
  // Where no holes are kept, the pieces and the join are gibibytes of zeros on the disk.
  const std::uint64_t needed = 2 * layout.size + gib;
  if (!holes && fs::space(dir.path()).available < needed) {
    GTEST_SKIP() << "no holes are kept here (the build or the test directory), and the pieces "
                    "and the join of 4.5 GiB need "
                 << (needed >> 30) << " GiB free beside " << dir.path();
  }
  write_sparse(dir / "big", layout);
  const run_result split = run(quarmex, {"-s", "big", "1024M"}, {dir.path()});
  EXPECT_EQ(split.out,
            "Splitting big into 5 pieces.\n"
            "big.001\t\t\t1073741824 bytes\nbig.002\t\t\t1073741824 bytes\n"
            "big.003\t\t\t1073741824 bytes\nbig.004\t\t\t1073741824 bytes\n"
            "big.005\t\t\t536883257 bytes\n");
  EXPECT_EQ(split.err, "");
  ASSERT_EQ(split.status, 0);
  const std::pair<const char*, std::uint64_t> pieces[] = {{"big.001", gib},
                                                          {"big.002", gib},
                                                          {"big.003", gib},
                                                          {"big.004", gib},
                                                          {"big.005", gib / 2 + 12345}};
  std::uint64_t from = 0;
  for (const auto& [name, size] : pieces) {
    EXPECT_TRUE(holds_every_byte(dir / name, layout, from, size));
    if (holes) {
      EXPECT_TRUE(holds_little_more_than(dir / name, layout, from, size));
    }
    from += size;
  }
  fs::create_directory(dir / "out");
  const run_result join = run(quarmel, {"-j", "../big.001"}, {dir / "out"});
  EXPECT_EQ(join.out,
            "Creating merged file `big`.\nComplete size: 4831850553 in 5 files.\n\n"
            "Done!\n");
  EXPECT_EQ(join.err, "");
  ASSERT_EQ(join.status, 0);
  EXPECT_TRUE(holds_every_byte(dir / "out/big", layout, 0, layout.size));
  if (holes) {
    EXPECT_TRUE(holds_little_more_than(dir / "out/big", layout, 0, layout.size));
  }
  std::vector<std::string> names = {"big", "out", "out/big"};
  for (const auto& piece : pieces) names.emplace_back(piece.first);
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    found.push_back(entry.path().lexically_relative(dir.path()).string());
  }
  std::sort(names.begin(), names.end());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, names) << "nothing else is left behind";
}

// The messages are those of a dense source that shrank to the same size: 300000 bytes of
// a piece count as two reads of 131072 bytes and one of 37856.
TEST(SparseOnEveryCopyPath, ASourceThatShrinksInsideAHoleIsReported) {
  const std::string data = random_bytes(100000, 7);
  {
    SCOPED_TRACE("split");
    scratch_directory dir;
    write_sparse(dir / "f", {1000000, {{0, data}, {900000, random_bytes(100000, 8)}}});
    const run_result result =
        run(quarmex, {"-s", "f", "400000b"},
            {.directory = dir.path(),
             .environment = {"QUARMEL_SHIM_FILE=f", "QUARMEL_SHIM_RESIZE=700000"}});
    EXPECT_EQ(result.out,
              "Splitting f into 3 pieces.\nf.001\t\t\t400000 bytes\n"
              "f.002\t\t\t400000 bytes\nEOF reached on input and bytes_read=37856\n"
              "f.003\t\t\t200000 bytes\nEOF reached on input and bytes_read=0\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 1);
    const std::string shrunk = data + std::string(600000, '\0');
    EXPECT_TRUE(same_tree(tree(dir.path()), {{"f", shrunk},
                                             {"f.001", shrunk.substr(0, 400000)},
                                             {"f.002", shrunk.substr(400000)},
                                             {"f.003", ""}}));
  }
  {
    SCOPED_TRACE("join");
    scratch_directory dir;
    const std::string first = random_bytes(400000, 1);
    const std::string third = random_bytes(400000, 3);
    write_file(dir / "x.001", first);
    write_sparse(dir / "x.002", {400000, {{0, data}}});
    write_file(dir / "x.003", third);
    const run_result result =
        run(quarmex, {"-j", "x.001"},
            {.directory = dir.path(),
             .environment = {"QUARMEL_SHIM_FILE=x.002", "QUARMEL_SHIM_RESIZE=300000"}});
    EXPECT_EQ(result.out,
              "Creating merged file `x`.\nComplete size: 1200000 in 3 files.\n"
              "Processing file `x.001'...\nProcessing file `x.002'...\n"
              "EOF reached and bytes_read=37856\nProcessing file `x.003'...\nDone!\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 1);
    const std::string second = data + std::string(200000, '\0');
    EXPECT_TRUE(same_tree(
        tree(dir.path()),
        {{"x.001", first}, {"x.002", second}, {"x.003", third}, {"x", first + second + third}}));
  }
}

// A piece that is a pipe cannot keep a hole: it is sent the hole's zeros.
TEST(SparseOnEveryCopyPath, APieceThatIsAPipeGetsTheZerosOfTheHoles) {
  scratch_directory dir;
  const sparse_layout layout{2500000, sparse_cases[1].extents};
  const std::string data = bytes_of(layout, 0, layout.size);
  write_sparse(dir / "f", layout);
  ASSERT_EQ(::mkfifo((dir / "f.002").c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] {
    const int fd = ::open((dir / "f.002").c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[65536];
    ssize_t got;
    while (fd >= 0 && (got = ::read(fd, buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<std::size_t>(got));
    }
    if (fd >= 0) ::close(fd);
  });
  const run_result result = run(quarmex, {"-s", "f", "1000000b"}, {dir.path()});
  // Should the split have stopped before the pipe, this lets the reader see its end.
  const int writer = ::open((dir / "f.002").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) ::close(writer);
  reader.join();
  EXPECT_EQ(result.out, split_out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(same_bytes(received, data.substr(1000000, 1000000)));
  EXPECT_TRUE(same_tree(tree(dir.path()), {{"f", data},
                                           {"f.001", data.substr(0, 1000000)},
                                           {"f.002", "<other>"},
                                           {"f.003", data.substr(2000000)}}));
}

// Each copy call that went through, with the source offset and the count asked for: one
// call for each stretch of data in each piece, none for a hole.
TEST(CopyCalls, AskForEachDataRangeOfAPieceAtOnce) {
  struct row {
    const char* refuse;
    sparse_layout layout;
    std::vector<std::string> split_calls;
    std::vector<std::string> join_calls;
  };
  // 3 MiB cut into pieces of 1 MiB: 64 KiB of data at the start, 64 KiB across the first
  // piece boundary and a hole to the end.
  const sparse_layout sparse{3 << 20,
                             {{0, random_bytes(65536, 1)}, {1015808, random_bytes(65536, 2)}}};
  const sparse_layout dense{3 << 20, {{0, random_bytes(3 << 20, 3)}}};
  const row rows[] = {
      {"",
       sparse,
       {"copy_file_range 0 65536", "copy_file_range 1015808 32768",
        "copy_file_range 1048576 32768"},
       {"copy_file_range 0 65536", "copy_file_range 1015808 32768", "copy_file_range 0 32768"}},
      {"copy_file_range",
       sparse,
       {"sendfile 0 65536", "sendfile 1015808 32768", "sendfile 1048576 32768"},
       {"sendfile 0 65536", "sendfile 1015808 32768", "sendfile 0 32768"}},
      {"copy_file_range,sendfile",
       sparse,
       {"pread 0 65536", "pread 1015808 32768", "pread 1048576 32768"},
       {"pread 0 65536", "pread 1015808 32768", "pread 0 32768"}},
      {"",
       dense,
       {"copy_file_range 0 1048576", "copy_file_range 1048576 1048576",
        "copy_file_range 2097152 1048576"},
       {"copy_file_range 0 1048576", "copy_file_range 0 1048576", "copy_file_range 0 1048576"}},
      // Reads of 128 KiB go through the start of the copy buffer.
      {"copy_file_range,sendfile",
       dense,
       {"pread 0 131072",       "pread 131072 131072",  "pread 262144 131072",
        "pread 393216 131072",  "pread 524288 131072",  "pread 655360 131072",
        "pread 786432 131072",  "pread 917504 131072",  "pread 1048576 131072",
        "pread 1179648 131072", "pread 1310720 131072", "pread 1441792 131072",
        "pread 1572864 131072", "pread 1703936 131072", "pread 1835008 131072",
        "pread 1966080 131072", "pread 2097152 131072", "pread 2228224 131072",
        "pread 2359296 131072", "pread 2490368 131072", "pread 2621440 131072",
        "pread 2752512 131072", "pread 2883584 131072", "pread 3014656 131072"},
       {"pread 0 131072",      "pread 131072 131072", "pread 262144 131072",
        "pread 393216 131072", "pread 524288 131072", "pread 655360 131072",
        "pread 786432 131072", "pread 917504 131072", "pread 0 131072",
        "pread 131072 131072", "pread 262144 131072", "pread 393216 131072",
        "pread 524288 131072", "pread 655360 131072", "pread 786432 131072",
        "pread 917504 131072", "pread 0 131072",      "pread 131072 131072",
        "pread 262144 131072", "pread 393216 131072", "pread 524288 131072",
        "pread 655360 131072", "pread 786432 131072", "pread 917504 131072"}},
  };
  scratch_directory probe;
  if (!keeps_holes(probe.path())) {
    GTEST_SKIP() << "no holes are kept here (the build or the test directory)";
  }
  if (!QUARMEL_HAVE_COPY_FILE_RANGE || !QUARMEL_HAVE_SENDFILE) {
    GTEST_SKIP() << "the rows name copy_file_range and sendfile, which this build lacks";
  }
  for (const row& r : rows) {
    SCOPED_TRACE(std::string("refusing ") + r.refuse);
    scratch_directory dir;
    fs::create_directory(dir / "out");
    write_sparse(dir / "f", r.layout);
    // With the disk told apart from nothing, the split writes one piece at a time on any
    // disk, so that its calls come in order.
    const std::vector<std::string> environment = {
        std::string("QUARMEL_SHIM_REFUSE=") + r.refuse, "QUARMEL_SHIM_OWN_COPY=1",
        "QUARMEL_SHIM_CALLS=" + (dir / "calls").string(), "QUARMEL_SHIM_SYSFS=hidden"};
    const run_result split =
        run(quarmex, {"-s", "f", "1M"}, {.directory = dir.path(), .environment = environment});
    EXPECT_EQ(split.status, 0) << split.err;
    EXPECT_EQ(lines_of_file(dir / "calls"), r.split_calls);
    fs::remove(dir / "calls");
    for (const std::string& program : both_programs) {
      const run_result join =
          run(program, {"-j", "../f.001"}, {.directory = dir / "out", .environment = environment});
      EXPECT_EQ(join.status, 0) << join.err;
      EXPECT_EQ(lines_of_file(dir / "calls"), r.join_calls) << program;
      EXPECT_TRUE(same_bytes(read_file(dir / "out/f"), bytes_of(r.layout, 0, r.layout.size)));
      fs::remove(dir / "calls");
      fs::remove(dir / "out/f");
    }
  }
}

// On a terminal the join of sparse pieces shows the same percentages as that of dense ones.
TEST(SparseOnEveryCopyPath, TheProgressLineCountsHolesAsCopied) {
  const std::optional<fs::path> tmux = find_program("tmux");
  if (!tmux) GTEST_SKIP() << "tmux is not on the PATH, so there is no terminal to test on";
  struct row {
    const char* what;
    std::string settings;  // shell assignments before the program
    std::vector<std::string> screen;
    int status;
  };
  const std::string shim =
      std::string("ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=") + FAULT_SHIM;
  const row rows[] = {
      {"whole",
       "",
       {"$ quarmel -j data.bin.001", "Creating merged file `data.bin`.",
        "Complete size: 400000 in 2 files.", "Processing file `data.bin.002'... 100% 100%",
        "Done!"},
       0},
      {"the last piece shrank inside a hole",
       shim + " QUARMEL_SHIM_FILE=data.bin.002 QUARMEL_SHIM_RESIZE=100000",
       {"$ quarmel -j data.bin.001", "Creating merged file `data.bin`.",
        "Complete size: 400000 in 2 files.", "Processing file `data.bin.002'...  50%  75%",
        "EOF reached and bytes_read=100000", "Processing file `data.bin.002'...  50%  75%",
        "Done!"},
       1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scratch_directory dir;
    const sparse_layout first{200000, {{150000, random_bytes(50000, 1)}}};
    const sparse_layout second{200000, {{0, random_bytes(20000, 2)}}};
    write_sparse(dir / "data.bin.001", first);
    write_sparse(dir / "data.bin.002", second);
    const terminal_run result = run_on_terminal(*tmux, dir.path(),
                                                "printf '%s\\n' '$ quarmel -j data.bin.001'; " +
                                                    r.settings + " " + quarmel + " -j data.bin.001",
                                                80, 12);
    std::vector<std::string> screen = result.screen;
    while (!screen.empty() && screen.back().empty()) screen.pop_back();
    EXPECT_EQ(screen, r.screen);
    EXPECT_EQ(result.status, r.status);
    EXPECT_TRUE(same_bytes(read_file(dir / "data.bin"),
                           bytes_of(first, 0, first.size) + read_file(dir / "data.bin.002")));
  }
}

}  // namespace
