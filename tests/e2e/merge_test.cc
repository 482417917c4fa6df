// Joining, end to end: what is printed, the status and every file left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform_config.h"
#include "support/blocked_run.h"
#include "support/memory_file_system.h"
#include "support/run.h"

namespace fs = std::filesystem;

namespace {

// Writes each piece under its name in `dir`; returns their join.
std::string write_pieces(const fs::path& dir,
                         const std::vector<std::pair<std::string, std::string>>& pieces) {
  // The join follows list order, not the numbers in the names, so callers must list pieces in
  // numeric order for the result to be a valid expected value.
  std::string joined;
  for (const auto& [name, contents] : pieces) {
    write_file(dir / name, contents);
    joined += contents;
  }
  return joined;
}

TEST(MergeOnEveryCopyPath, JoinsPiecesFromTheirDirectoryIntoTheCurrentOne) {
  const std::string summary =
      "Creating merged file `hugefile.bin`.\nComplete size: 300007 in 3 files.\n";
  const std::pair<std::string, std::string> rows[] = {
      {quarmel, summary + "\nDone!\n"},
      {quarmex, summary + "Processing file `sub/hugefile.bin.001'...\n"
                          "Processing file `sub/hugefile.bin.002'...\n"
                          "Processing file `sub/hugefile.bin.003'...\nDone!\n"},
  };
  for (const auto& [program, out] : rows) {
    scratch_directory dir;
    fs::create_directory(dir / "sub");
    const std::string data = write_pieces(dir / "sub", {{"hugefile.bin.001", random_bytes(300000)},
                                                        {"hugefile.bin.002", ""},
                                                        {"hugefile.bin.003", random_bytes(7)}});
    auto expected = tree(dir.path());
    expected["hugefile.bin"] = data;

    const run_result result =
        run(program, {"-j", "sub/hugefile.bin.001"}, {.directory = dir.path(), .umask = 027});
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err,
              "warning: sub/hugefile.bin.002 holds 0 bytes where sub/hugefile.bin.001 holds "
              "300000: a split by size makes every piece but the last the same size\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(same_tree(tree(dir.path()), expected));
    EXPECT_EQ(fs::status(dir / "hugefile.bin").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
        << "a new file's mode under the umask";
  }
}

// Renames the piece directory in the middle of a join, so that a program looking up `p/` afresh
// for each piece would fail on the later ones.
TEST(Merge, TakesEveryPieceFromTheDirectoryTheJoinBeganIn) {
  scratch_directory dir;
  fs::create_directory(dir / "p");
  write_many_pieces(dir / "p");
  // The expected bytes have to be collected now, because the rename below takes `p` away.
  std::string joined;
  for (int number = 1; number <= 200; ++number) {
    char extension[8];
    std::snprintf(extension, sizeof extension, ".%03d", number);
    joined += read_file(dir / "p" / (long_stem + extension));
  }
  blocked_run join(quarmex, {"-j", "p/" + long_stem + ".001"}, {.directory = dir.path()});
  // An assertion rather than an expectation: if the join were not held up part way, the rename
  // could come after its end and the test would prove nothing.
  ASSERT_TRUE(join.wait_until_blocked());
  // Moved while its first pieces are copied: the rest are still found there.
  fs::rename(dir / "p", dir / "moved");
  EXPECT_EQ(join.drain(), 0);
  // Progress lines keep the path as it was given, `p/`, even after the move, with the long name
  // shortened in the middle. On failure just the last 200 characters of output are shown.
  EXPECT_TRUE(join.out.ends_with("Processing file `p/a-merged...f-many-pieces.200'...\nDone!\n"))
      << join.out.substr(join.out.size() > 200 ? join.out.size() - 200 : 0);
  EXPECT_EQ(read_file(dir / long_stem), joined);
}

// The two characters before the first number are not looked at; a name that is not the
// first piece's own is told on standard error as what it is read as.
TEST(Merge, TakesTheFirstNumberFromTheLastCharacter) {
  struct row {
    const char* given;
    const char* first;
    const char* second;
    const char* hint;
  };
  const row rows[] = {
      {"x.000", "x.000", "x.001", ""},
      {"x.001", "x.001", "x.002", ""},
      {"x.ab1", "x.001", "x.002", "hint: x.ab1 is read as the set from x.001\n"},
      {"x.zz0", "x.000", "x.001", "hint: x.zz0 is read as the set from x.000\n"},
      {"x.991", "x.001", "x.002", "hint: x.991 is read as the set from x.001\n"},
      {"x.010", "x.000", "x.001", "hint: x.010 is read as the set from x.000\n"},
  };
  for (const std::string& program : both_programs) {
    for (const row& r : rows) {
      scratch_directory dir;
      const std::string data = write_pieces(dir.path(), {{r.first, "abc"}, {r.second, "def"}});
      const run_result result = run(program, {"-j", r.given}, {dir.path()});
      // Without a terminal quarmel leaves an empty line where its progress line would be.
      const std::string pieces = program == quarmel
                                     ? std::string("\n")
                                     : std::string("Processing file `") + r.first +
                                           "'...\nProcessing file `" + r.second + "'...\n";
      EXPECT_EQ(result.out,
                "Creating merged file `x`.\nComplete size: 6 in 2 files.\n" + pieces + "Done!\n")
          << program << ' ' << r.given;
      EXPECT_EQ(result.err, r.hint) << program << ' ' << r.given;
      EXPECT_EQ(result.status, 0);
      EXPECT_TRUE(same_bytes(read_file(dir / "x"), data));
      EXPECT_EQ(tree(dir.path()).size(), 3u) << "the pieces and the joined file only";
    }
  }
}

// Sizes past what any file can hold are refused before anything is made, and before the
// summary, which could not show their sum. Sparse pieces of exabytes need a file system
// that takes them: tmpfs. Where the sum is the largest size, the join goes on, to stop at
// the merged file that exists.
TEST(Merge, RefusesPiecesThatAddUpToMoreThanAnyFileHolds) {
  memory_file_system tmpfs;
  if (!tmpfs.why_not().empty()) GTEST_SKIP() << tmpfs.why_not();
  constexpr std::uintmax_t quarter = std::uintmax_t{1} << 62;  // of the sizes there are
  struct row {
    const char* what;
    std::vector<std::uintmax_t> sizes;  // of x.001, x.002, ...
    bool merged_exists;
    std::string out;
    std::string err;
  };
  const std::string too_large = "The pieces add up to more than a file can hold.\n";
  const row rows[] = {
      {"three pieces of 4 EiB", {quarter, quarter, quarter}, false, too_large, ""},
      {"one byte past the largest size", {quarter, quarter}, false, too_large, ""},
      {"a piece of the largest size, then one byte", {2 * quarter - 1, 0, 1}, true, too_large, ""},
      {"the largest size",
       {quarter, quarter - 1},
       true,
       "Creating merged file `x`.\nComplete size: 9223372036854775807 in 2 files.\n"
       "x already exists! Aborting...\n",
       "hint: use -J to replace x\n"},
  };
  for (const std::string& program : both_programs) {
    for (const row& r : rows) {
      SCOPED_TRACE(program + ": " + r.what);
      std::map<std::string, std::uintmax_t> sizes;
      if (r.merged_exists) {
        write_file(tmpfs / "x", "");
        sizes["x"] = 0;
      }
      for (std::size_t index = 0; index < r.sizes.size(); ++index) {
        const std::string name = "x.00" + std::to_string(index + 1);
        write_file(tmpfs / name, "");
        fs::resize_file(tmpfs / name, r.sizes[index]);
        sizes[name] = r.sizes[index];
      }
      const run_result result = run(program, {"-j", "x.001"}, {tmpfs.path()});
      EXPECT_EQ(result.out, r.out);
      EXPECT_EQ(result.err, r.err);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(sizes_in(tmpfs.path()), sizes);
      for (const auto& entry : sizes) fs::remove(tmpfs / entry.first);
    }
  }
}

// A sum past what the merged file's file system holds in a file, as the fault shim makes it
// tell, is refused after the summary, before anything is made; the largest is joined. FAT
// is told from its type only where the build can ask for it; elsewhere its 4 GiB would be
// joined as gigabytes of zeros where the build keeps no holes, so that row is left out.
TEST(Merge, RefusesPiecesThatAddUpToMoreThanAFileHoldsHere) {
  struct row {
    const char* what;
    std::vector<std::string> environment;
    std::vector<std::uintmax_t> sizes;  // of x.001, x.002, ..., sparse
    std::string refusal;                // after the summary, or empty where x is joined
    bool needs_the_type = false;        // of the file system, to be told
  };
  const row rows[] = {
      {"one byte too many",
       {"QUARMEL_SHIM_FILESIZEBITS=20"},
       {600000, 448576},
       "The pieces add up to more than a file can hold on this file system: at most 1048575 "
       "bytes.\n"},
      {"the largest file", {"QUARMEL_SHIM_FILESIZEBITS=20"}, {600000, 448575}, ""},
      {"FAT's limit",
       {"QUARMEL_SHIM_FILESIZEBITS=32", "QUARMEL_SHIM_FS_TYPE=0x4d44"},
       {std::uintmax_t{1} << 31, std::uintmax_t{1} << 31},
       "The pieces add up to more than a file can hold on this file system: at most 4294967295 "
       "bytes.\n",
       true},
  };
  for (const std::string& program : both_programs) {
    for (const row& r : rows) {
      if (r.needs_the_type && !QUARMEL_HAVE_STATFS_TYPE) continue;
      SCOPED_TRACE(program + ": " + r.what);
      scratch_directory dir;
      std::map<std::string, std::uintmax_t> sizes;
      std::uintmax_t total = 0;
      std::string processing;
      for (std::size_t index = 0; index < r.sizes.size(); ++index) {
        const std::string name = "x.00" + std::to_string(index + 1);
        write_file(dir / name, "");
        fs::resize_file(dir / name, r.sizes[index]);
        sizes[name] = r.sizes[index];
        total += r.sizes[index];
        processing += "Processing file `" + name + "'...\n";
      }
      const run_result result =
          run(program, {"-j", "x.001"}, {.directory = dir.path(), .environment = r.environment});
      const std::string summary =
          "Creating merged file `x`.\nComplete size: " + std::to_string(total) + " in " +
          std::to_string(r.sizes.size()) + " files.\n";
      if (r.refusal.empty()) {
        EXPECT_EQ(result.out, summary + (program == quarmel ? "\n" : processing) + "Done!\n");
        EXPECT_EQ(result.status, 0);
        sizes["x"] = total;
      } else {
        EXPECT_EQ(result.out, summary + r.refusal);
        EXPECT_EQ(result.status, 1);
      }
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(sizes_in(dir.path()), sizes);
    }
  }
}

// Numbers have three digits, so a run starting at 001 can hold 999 pieces at most. One byte in
// each makes the size equal to the count.
TEST(Merge, JoinsARunUpToNineHundredNinetyNineOnly) {
  scratch_directory dir;
  const std::string data = random_bytes(999);
  cut_with_coreutils(dir.path(), "x", data, 1);
  // Taking this 15-byte file as well would change the summary to 1014 bytes in 1000 files and add
  // its text to the end of the join.
  write_file(dir / "x.1000", "never looked at");
  const run_result result = run(quarmel, {"-j", "x.001"}, {dir.path()});
  EXPECT_EQ(result.out, "Creating merged file `x`.\nComplete size: 999 in 999 files.\n\nDone!\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(same_bytes(read_file(dir / "x"), data));
}

// The scan keeps each piece open for its copy where the limit of open files allows, raising
// it where it may; beyond, the pieces are opened again by their names when their turn
// comes. Each way the join is the same. `opened` counts the openings of pieces.
TEST(MergeOnEveryCopyPath, JoinsTheSameWhateverTheLimitOfOpenFiles) {
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  constexpr std::size_t pieces = 300;
  struct row {
    const char* what;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> limit;
    std::function<bool(std::size_t)> opened;
  };
  const auto once_each = [](std::size_t opened) { return opened == pieces; };
  const row rows[] = {
      {"the limit as it is", std::nullopt, once_each},
      {"a limit that keeps some pieces open", std::pair<std::uint64_t, std::uint64_t>{40, 40},
       [](std::size_t opened) { return opened > pieces && opened < 2 * pieces; }},
      {"a limit that keeps none open", std::pair<std::uint64_t, std::uint64_t>{16, 16},
       [](std::size_t opened) { return opened == 2 * pieces; }},
      // Last: the rows before run where the hard limit is too low for it.
      {"a soft limit raised for the run", std::pair<std::uint64_t, std::uint64_t>{40, now.rlim_max},
       once_each},
  };
  const std::string data = random_bytes(pieces * 100);
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.limit && r.limit->second < 2 * pieces && r.limit->first != r.limit->second) {
      GTEST_SKIP() << "needs a hard limit of open files of " << 2 * pieces;
    }
    scratch_directory dir;
    const scratch_directory elsewhere;
    cut_with_coreutils(dir.path(), "x", data, 100);
    auto expected = tree(dir.path());
    expected["x"] = data;
    run_options options{.directory = dir.path(),
                        .environment = {"QUARMEL_SHIM_LOOKUPS=" + (elsewhere / "opened").string()}};
    options.open_file_limit = r.limit;
    const run_result result = run(quarmex, {"-j", "x.001"}, options);
    std::string lines;
    for (std::size_t number = 1; number <= pieces; ++number) {
      lines += "Processing file `x." +
               std::string(number < 10    ? "00"
                           : number < 100 ? "0"
                                          : "") +
               std::to_string(number) + "'...\n";
    }
    EXPECT_EQ(result.out, "Creating merged file `x`.\nComplete size: 30000 in 300 files.\n" +
                              lines + "Done!\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(same_tree(tree(dir.path()), expected));
    const std::vector<std::string> looked_up = lines_of_file(elsewhere / "opened");
    const auto opened = static_cast<std::size_t>(
        std::count_if(looked_up.begin(), looked_up.end(),
                      [](const std::string& name) { return name.starts_with("x."); }));
    EXPECT_TRUE(r.opened(opened)) << opened << " openings of pieces";
  }
}

TEST(Merge, RefusesNamesWithoutPieceExtension) {
  const std::string refusal =
      "Erroneous filename. Please supply the extension.\nMust end with .000 or .001\n";
  // The hint names the first piece of the name given, or of its stem where it ends in
  // another piece number: .000 before .001, and only a file.
  const std::pair<const char*, std::string> rows[] = {
      {"hugefile.bin.002", "hint: did you mean hugefile.bin.001?\n"},
      {"hugefile.bin", "hint: did you mean hugefile.bin.001?\n"},
      {"zero", "hint: did you mean zero.000?\n"},
      {"zero.005", "hint: did you mean zero.000?\n"},
      {"folder", ""},
      {"abc", ""},
      {"a", ""},
      {"", ""},
      {"x.0012", ""},
  };
  for (const std::string& program : both_programs) {
    for (const auto& [given, hint] : rows) {
      scratch_directory dir;
      write_pieces(dir.path(), {{"hugefile.bin.001", "a"}, {"hugefile.bin.002", "b"}});
      write_pieces(dir.path(), {{"zero.000", "a"}, {"zero.001", "b"}});
      fs::create_directory(dir / "folder.001");
      const auto before = tree(dir.path());
      const run_result result = run(program, {"-j", given}, {dir.path()});
      EXPECT_EQ(result.out, refusal) << given;
      EXPECT_EQ(result.err, hint) << given;
      EXPECT_EQ(result.status, 1) << given;
      EXPECT_TRUE(same_tree(tree(dir.path()), before)) << given;
    }
  }
}

// The whole run is checked before any output file is made. A number with no entry is reported as
// missing, while an entry that exists but cannot serve as a piece is reported as one that can't be
// opened. After a gap the lowest missing number is named, such as `x.006` when the next piece is
// `x.900`.
TEST(Merge, StopsBeforeCreatingAnythingWhenTheRunIsBroken) {
  struct row {
    const char* what;
    std::vector<const char*> pieces;
    void (*set_up)(const fs::path& dir);  // puts something else under x.002
    std::string out;
  };
  // A do-nothing function instead of a null pointer, so the loop can call `set_up` for every row
  // without a check.
  const auto nothing = [](const fs::path&) {};
  const row rows[] = {
      {"no first piece", {"x.002", "x.003"}, nothing, "Can't open x.001\n"},
      {"a gap", {"x.001", "x.002", "x.004"}, nothing, "Missing file `x.003' !\n"},
      {"a far piece after a gap",
       {"x.001", "x.002", "x.003", "x.004", "x.005", "x.900"},
       nothing,
       "Missing file `x.006' !\n"},
      {"a directory",
       {"x.001"},
       [](const fs::path& dir) { fs::create_directory(dir / "x.002"); },
       "Can't open `x.002'\n"},
      {"a FIFO",
       {"x.001"},
       [](const fs::path& dir) { ASSERT_EQ(::mkfifo((dir / "x.002").c_str(), 0600), 0); },
       "Can't open `x.002'\n"},
      {"a dangling link",
       {"x.001", "x.003"},
       [](const fs::path& dir) { fs::create_symlink("nowhere", dir / "x.002"); },
       "Can't open `x.002'\n"},
  };
  for (const row& r : rows) {
    scratch_directory dir;
    for (const char* piece : r.pieces) write_file(dir / piece, "data");
    r.set_up(dir.path());
    // Taken after `set_up`, so the directory, FIFO or link placed under `x.002` counts as part of
    // what must stay untouched.
    const auto before = tree(dir.path());
    const run_result result = run(quarmex, {"-j", "x.001"}, {dir.path()});
    EXPECT_EQ(result.out, r.out) << r.what;
    EXPECT_EQ(result.err, "") << r.what;
    EXPECT_EQ(result.status, 1) << r.what;
    EXPECT_TRUE(same_tree(tree(dir.path()), before)) << r.what;
  }
}

// A FIFO under a piece's name is refused without being opened: opening it would let a
// writer that waits on it go on, into a pipe that no one reads.
TEST(Merge, RefusesAFifoUnderAPieceNameWithoutOpeningIt) {
  const std::optional<fs::path> sh = find_program("sh");
  if (!sh) GTEST_SKIP() << "sh is not on the PATH";
  if (!QUARMEL_HAVE_D_TYPE) {
    GTEST_SKIP() << "built without directory listings that tell an entry's type, so a listed "
                    "piece is opened before it is looked at";
  }
  scratch_directory dir;
  write_file(dir / "x.001", "data");
  ASSERT_EQ(::mkfifo((dir / "x.002").c_str(), 0600), 0);
  // Its open for writing waits until the FIFO is opened for reading.
  const pid_t writer = start(sh->string(), {"-c", "printf w > x.002"}, {.directory = dir.path()},
                             dir / "writer.out");
  const run_result result = run(quarmex, {"-j", "x.001"}, {dir.path()});
  EXPECT_EQ(result.out, "Can't open `x.002'\n");
  EXPECT_EQ(result.status, 1);
  // A writer let go by the join would be done well within this.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  const pid_t ended = ::waitpid(writer, &status, WNOHANG);
  EXPECT_EQ(ended, 0) << "the join opened the FIFO";
  if (ended == 0) {
    // The writer still waits: a reader lets it go.
    const int reader = ::open((dir / "x.002").c_str(), O_RDONLY | O_NONBLOCK);
    (void)wait_for(writer);
    if (reader >= 0) ::close(reader);
  }
}

// With -J a symbolic link is followed as the open of a file for writing follows it, on
// every system: the file it leads to is replaced, or made where a link that leads nowhere
// leads, and the link stays. Other hard links of a replaced file keep the old content.
TEST(Merge, ReplacesAnExistingFileOnlyWhenAsked) {
  const auto file = [](const fs::path& dir) {
    write_file(dir / "x", "the old file, longer than the new one");
  };
  const auto link_to = [](const char* target) {
    return [target](const fs::path& dir) { fs::create_symlink(target, dir / "x"); };
  };
  // x -> l1 -> ... -> l<count - 1> -> `target`: `count` links.
  const auto chain_of = [](int count, const char* target) {
    return [count, target](const fs::path& dir) {
      for (int i = 1; i < count; ++i) {
        fs::create_symlink(i + 1 < count ? "l" + std::to_string(i + 1) : std::string(target),
                           dir / ("l" + std::to_string(i)));
      }
      fs::create_symlink(count > 1 ? "l1" : target, dir / "x");
    };
  };
  const auto link_to_a_file = [](const fs::path& dir) {
    write_file(dir / "target", "the file the link leads to");
    fs::create_symlink("target", dir / "x");
  };
  const auto links_to_a_file_elsewhere = [](const fs::path& dir) {
    fs::create_directory(dir / "sub");
    write_file(dir / "sub/target", "the file the links lead to");
    fs::create_symlink("target", dir / "sub/link");
    fs::create_symlink("sub/link", dir / "x");
  };
  // ".." after a link to a directory is the parent of the directory it leads to.
  const auto up_from_a_linked_directory = [](const fs::path& dir) {
    fs::create_directories(dir / "sub/deep");
    write_file(dir / "sub/target", "the file beside deep");
    fs::create_directory_symlink("sub/deep", dir / "deep");
    fs::create_symlink("deep/../target", dir / "x");
  };
  const auto absolute_link = [](const fs::path& dir) {
    fs::create_directory(dir / "sub");
    write_file(dir / "sub/target", "the file the link leads to");
    fs::create_symlink(dir / "sub/target", dir / "x");
  };
  const auto relative_link_up = [](const fs::path& dir) {
    fs::create_directories(dir / "sub/in");
    write_file(dir / "sub/target", "the file the link leads to");
    fs::create_symlink("../target", dir / "sub/in/link");
    fs::create_symlink("sub/in/link", dir / "x");
  };
  const auto two_links_in_a_loop = [](const fs::path& dir) {
    fs::create_symlink("y", dir / "x");
    fs::create_symlink("x", dir / "y");
  };
  const auto hard_link_to_a_piece = [](const fs::path& dir) {
    fs::create_hard_link(dir / "x.001", dir / "x");
  };
  const auto directory = [](const fs::path& dir) { fs::create_directory(dir / "x"); };
  const auto link_to_a_fifo = [](const fs::path& dir) {
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("fifo", dir / "x");
  };
  struct row {
    const char* option;
    const char* existing;
    std::function<void(const fs::path& dir)> set_up;  // puts the existing entry under x
    std::string out_tail;                             // after the summary
    std::string err;
    const char* joined;  // the entry that holds the join afterwards; none when refused
  };
  const std::string could_not_open = "Could not open \"x\" ";
  const std::string too_many_links = "Too many levels of symbolic links\n";
  const row rows[] = {
      {"-j", "file", file, "x already exists! Aborting...\n", "hint: use -J to replace x\n",
       nullptr},
      {"-j", "dangling link", link_to("nowhere"), "x already exists! Aborting...\n",
       "hint: use -J to replace x\n", nullptr},
      // -J would refuse a directory too: no hint.
      {"-j", "directory", directory, "x already exists! Aborting...\n", "", nullptr},
      {"-J", "file", file, "\nDone!\n", "", "x"},
      {"-J", "link to a file", link_to_a_file, "\nDone!\n", "", "target"},
      {"-J", "links to a file elsewhere", links_to_a_file_elsewhere, "\nDone!\n", "", "sub/target"},
      {"-J", "chain of 40 links", chain_of(40, "target"), "\nDone!\n", "", "target"},
      {"-J", "chain of 41 links", chain_of(41, "target"), could_not_open, too_many_links, nullptr},
      {"-J", "link up from a linked directory", up_from_a_linked_directory, "\nDone!\n", "",
       "sub/target"},
      {"-J", "relative link up a directory", relative_link_up, "\nDone!\n", "", "sub/target"},
      {"-J", "absolute link", absolute_link, "\nDone!\n", "", "sub/target"},
      {"-J", "dangling link", link_to("nowhere"), "\nDone!\n", "", "nowhere"},
      {"-J", "chain to nowhere", chain_of(3, "nowhere"), "\nDone!\n", "", "nowhere"},
      {"-J", "link into a missing directory", link_to("missing/file"), could_not_open,
       "No such file or directory\n", nullptr},
      {"-J", "link through a file", link_to("x.001/file"), could_not_open, "Not a directory\n",
       nullptr},
      {"-J", "link loop", link_to("x"), could_not_open, too_many_links, nullptr},
      {"-J", "two links in a loop", two_links_in_a_loop, could_not_open, too_many_links, nullptr},
      {"-J", "link to a piece", link_to("x.002"), "x leads to one of the pieces! Aborting...\n", "",
       nullptr},
      {"-J", "chain to a piece", chain_of(3, "x.001"),
       "x leads to one of the pieces! Aborting...\n", "", nullptr},
      {"-J", "hard link to a piece", hard_link_to_a_piece, "\nDone!\n", "", "x"},
      {"-J", "directory", directory, could_not_open, "Is a directory\n", nullptr},
      {"-J", "link to a directory", link_to("."), could_not_open, "Is a directory\n", nullptr},
      {"-J", "link to a FIFO", link_to_a_fifo, could_not_open, "Invalid argument\n", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.option) + " onto " + r.existing);
    scratch_directory dir;
    const std::string data = write_pieces(dir.path(), {{"x.001", "new cont"}, {"x.002", "ents"}});
    r.set_up(dir.path());
    auto expected = tree(dir.path());
    if (r.joined != nullptr) expected[r.joined] = data;

    const run_result result = run(quarmel, {r.option, "x.001"}, {dir.path()});
    EXPECT_EQ(result.out,
              "Creating merged file `x`.\nComplete size: 12 in 2 files.\n" + r.out_tail);
    EXPECT_EQ(result.err, r.err);
    EXPECT_EQ(result.status, r.joined != nullptr ? 0 : 1);
    EXPECT_TRUE(same_tree(tree(dir.path()), expected));
  }
}

// A set no split by size makes is warned of before the copy and still joined with -j; -J
// keeps the file it would replace. What the sizes cannot tell (a piece swapped for one of
// the same size, a stale piece as large as the others) joins without a word.
TEST(MergeOnEveryCopyPath, WarnsOfASetNoSplitBySizeMakes) {
  struct row {
    const char* what;
    std::vector<std::pair<std::string, std::size_t>> pieces;  // name and size
    const char* given;
    std::string warnings;  // on -j and on -J alike, the hint of .000 aside
    std::string zero_hint;
  };
  const std::string middle = ": a split by size makes every piece but the last the same size\n";
  const std::string larger = ": a split by size makes no piece larger than the first\n";
  const row rows[] = {
      {"a split's set", {{"f.001", 1000}, {"f.002", 1000}, {"f.003", 10}}, "f.001", "", ""},
      {"pieces of one size", {{"f.001", 1000}, {"f.002", 1000}}, "f.001", "", ""},
      {"one piece", {{"f.001", 1000}}, "f.001", "", ""},
      {"a stale piece as large as the others",
       {{"f.001", 1000}, {"f.002", 1000}, {"f.003", 1000}},
       "f.001",
       "",
       ""},
      {"a piece cut short before the last",
       {{"f.001", 1000}, {"f.002", 600}, {"f.003", 1000}, {"f.004", 10}},
       "f.001",
       "warning: f.002 holds 600 bytes where f.001 holds 1000" + middle,
       ""},
      {"pieces of many sizes: the first named",
       {{"f.001", 1000}, {"f.002", 900}, {"f.003", 800}, {"f.004", 10}},
       "f.001",
       "warning: f.002 holds 900 bytes where f.001 holds 1000" + middle,
       ""},
      {"a last piece larger than the first",
       {{"f.001", 1000}, {"f.002", 1000}, {"f.003", 1001}},
       "f.001",
       "warning: f.003 holds 1001 bytes where f.001 holds 1000" + larger,
       ""},
      {"an empty last piece",
       {{"f.001", 1000}, {"f.002", 0}},
       "f.001",
       "warning: f.002 is empty: a split by size makes no empty piece\n",
       ""},
      {"one empty piece",
       {{"f.001", 0}},
       "f.001",
       "warning: f.001 is empty: a split by size makes no empty piece\n",
       ""},
      {"a stale piece after a smaller last one",
       {{"f.001", 1000}, {"f.002", 300}, {"f.003", 1000}},
       "f.001",
       "warning: f.002 holds 300 bytes where f.001 holds 1000" + middle,
       ""},
      {"two faults",
       {{"f.001", 1000}, {"f.002", 0}, {"f.003", 0}},
       "f.001",
       "warning: f.002 holds 0 bytes where f.001 holds 1000" + middle +
           "warning: f.003 is empty: a split by size makes no empty piece\n",
       ""},
      {".000 beside a join from .001",
       {{"f.000", 1000}, {"f.001", 1000}, {"f.002", 10}},
       "f.001",
       "warning: f.000 is left out: this join starts at f.001\n",
       "f.000 to join from it\n"},
      {"a join from .000", {{"f.000", 1000}, {"f.001", 1000}, {"f.002", 10}}, "f.000", "", ""},
  };
  for (const row& r : rows) {
    for (const bool replacing : {false, true}) {
      SCOPED_TRACE(std::string(r.what) + (replacing ? ", -J over a file" : ", -j"));
      scratch_directory dir;
      std::string joined;
      int count = 0;
      std::size_t total = 0;
      for (const auto& [name, size] : r.pieces) {
        const std::string contents = random_bytes(size, static_cast<std::uint32_t>(count + 1));
        write_file(dir / name, contents);
        if (name != "f.000" || r.given == std::string("f.000")) {
          joined += contents;
          total += size;
          ++count;
        }
      }
      if (replacing) write_file(dir / "f", "the file to keep");
      auto expected = tree(dir.path());
      const std::string summary =
          "Creating merged file `f`.\nComplete size: " + std::to_string(total) + " in " +
          std::to_string(count) + " files.\n";
      std::string err = r.warnings;
      if (!r.zero_hint.empty())
        err += std::string("hint: use ") + (replacing ? "-J " : "-j ") + r.zero_hint;
      const bool refused = replacing && !r.warnings.empty();
      if (refused) {
        err += "hint: join them with -j in another directory to look at what they give\n";
      } else {
        expected["f"] = joined;
      }
      for (const std::string& program : both_programs) {
        SCOPED_TRACE(program);
        const run_result result = run(program, {replacing ? "-J" : "-j", r.given}, {dir.path()});
        if (refused) {
          EXPECT_EQ(result.out,
                    summary +
                        "Some pieces are not as a split by size makes them: f was kept as "
                        "it was.\n");
          EXPECT_EQ(result.status, 1);
        } else {
          EXPECT_TRUE(result.out.starts_with(summary)) << result.out;
          EXPECT_TRUE(result.out.ends_with("Done!\n")) << result.out;
          EXPECT_EQ(result.status, 0);
        }
        EXPECT_EQ(result.err, err);
        EXPECT_TRUE(same_tree(tree(dir.path()), expected));
        if (!refused) fs::remove(dir / "f");
        if (replacing && !refused) write_file(dir / "f", "the file to keep");
      }
    }
  }
}

// The test's current directory, for as long as it lives, a chain of directories whose
// path is longer than PATH_MAX, made and removed one step at a time as no longer path could
// be.
class deep_current_directory {
 public:
  explicit deep_current_directory(const fs::path& start)
      : back_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (back_ < 0 || ::chdir(start.c_str()) != 0) throw std::runtime_error("cannot go to start");
    for (std::size_t length = start.string().size(); length <= PATH_MAX;
         length += part.size() + 1) {
      if (::mkdir(part.c_str(), 0700) != 0 || ::chdir(part.c_str()) != 0) {
        throw std::runtime_error("cannot make a deep directory");
      }
      ++depth_;
    }
  }
  ~deep_current_directory() {
    for (const fs::directory_entry& entry : fs::directory_iterator(".")) fs::remove(entry.path());
    for (; depth_ > 0; --depth_) {
      if (::chdir("..") != 0 || ::rmdir(part.c_str()) != 0) break;
    }
    if (::fchdir(back_) != 0) std::perror("fchdir");
    ::close(back_);
  }
  deep_current_directory(const deep_current_directory&) = delete;
  deep_current_directory& operator=(const deep_current_directory&) = delete;

 private:
  const std::string part = std::string(200, 'd');
  int back_;
  int depth_ = 0;
};

// What a link under the name leads to, from a current directory whose path no system call
// can take whole: named from the open file through /proc that path cannot be told, and the
// join says so; followed one link at a time it is found relative to where the join runs.
TEST(Merge, ReplacesThroughALinkBelowAPathLongerThanPathMax) {
  scratch_directory dir;
  const deep_current_directory deep(dir.path());
  const std::string data = write_pieces(".", {{"x.001", "new "}, {"x.002", "data"}});
  write_file("target", "the file the link leads to");
  fs::create_symlink("target", "x");
  const bool through_proc = QUARMEL_HAVE_O_PATH && QUARMEL_HAVE_PROC_SELF_FD;
  auto expected = tree(".");
  if (!through_proc) expected["target"] = data;

  const run_result result = run(quarmex, {"-J", "x.001"});
  EXPECT_EQ(result.out,
            "Creating merged file `x`.\nComplete size: 8 in 2 files.\n" +
                std::string(through_proc ? "Could not open \"x\" "
                                         : "Processing file `x.001'...\nProcessing file "
                                           "`x.002'...\nDone!\n"));
  EXPECT_EQ(result.err, through_proc ? "File name too long\n" : "");
  EXPECT_EQ(result.status, through_proc ? 1 : 0);
  EXPECT_TRUE(same_tree(tree("."), expected));
}

// Taking the extension off `.001` leaves an empty name, and `sub/.001` gives the same since the
// directory is dropped. The pieces are still counted, 2 + 1 = 3 bytes, before the open fails.
TEST(Merge, RefusesAnEmptyMergedName) {
  for (const char* where : {"", "sub/"}) {
    scratch_directory dir;
    fs::create_directory(dir / "sub");
    write_pieces(dir / where, {{".001", "ab"}, {".002", "c"}});
    const auto before = tree(dir.path());
    const std::string given = std::string(where) + ".001";
    const run_result result = run(quarmex, {"-j", given}, {dir.path()});
    EXPECT_EQ(result.out,
              "Creating merged file ``.\nComplete size: 3 in 2 files.\n"
              "Could not open \"\" ")
        << given;
    EXPECT_EQ(result.err, "No such file or directory\n") << given;
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(same_tree(tree(dir.path()), before)) << given;
  }
}

// The write fails part way through the join, and the directory must then look as it did before: no
// partial merged file, and with -J the old one whole.
TEST(MergeOnEveryCopyPath, LeavesNothingBehindWhenTheMergedFileCannotBeWritten) {
  for (const char* option : {"-j", "-J"}) {
    scratch_directory dir;
    write_pieces(
        dir.path(),
        {{"x.001", random_bytes(100000, 1)}, {"x.002", random_bytes(100000, 2)}, {"x.003", "end"}});
    // Only for -J, because with -j an existing `x` would stop the run before anything was written.
    if (option == std::string("-J")) write_file(dir / "x", "the file to keep");
    const auto before = tree(dir.path());
    // The first piece fits under the limit of 150000 bytes, but the second would bring the file to
    // 200000. The failure thus falls within `x.002`, and `x.003` is never announced.
    const run_result result =
        run(quarmex, {option, "x.001"}, {.directory = dir.path(), .file_size_limit = 150000});
    EXPECT_EQ(result.out,
              "Creating merged file `x`.\nComplete size: 200003 in 3 files.\n"
              "Processing file `x.001'...\nProcessing file `x.002'...\n");
    EXPECT_EQ(result.err, "error writing output file: File too large\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(same_tree(tree(dir.path()), before)) << option;
  }
}

}  // namespace
