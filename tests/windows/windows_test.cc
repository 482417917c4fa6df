// The Windows programs under wine: binary data, sizes past 4 GiB, file identity without
// inode numbers, wide names, both separators, the final naming and the console's progress
// line, each compared byte for byte as on POSIX systems.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "support/run.h"
#include "support/terminal.h"
#include "windows_programs.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t gib = std::uintmax_t{1} << 30;

// What a join prints between its summary and "Done!": one line per piece from quarmex,
// and from quarmel, which has no console here, only the line its progress line would end.
std::string joining_lines(const std::string& program, const std::vector<std::string>& pieces) {
  if (program == quarmel) return "\n";
  std::string lines;
  for (const std::string& piece : pieces) lines += "Processing file `" + piece + "'...\n";
  return lines;
}

// A sparse file of `size` bytes holding `head` at its start and `tail` at its end.
void write_sparse(const fs::path& path, std::uintmax_t size, const std::string& head,
                  const std::string& tail) {
  write_file(path, head);
  fs::resize_file(path, size - tail.size());
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << tail;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// `length` bytes of a file from `offset` on.
std::string bytes_at(const fs::path& path, std::uintmax_t offset, std::size_t length) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(length, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

TEST(Windows, PrintsTheBannerUnderTheNameTheSystemGivesIt) {
  for (const std::string& program : both_programs) {
    scratch_directory dir;
    const run_result result = run_windows(program, {}, dir.path());
    EXPECT_EQ(result.out, banner(windows_program_name(program))) << program;
    EXPECT_EQ(result.err, "") << program;
    EXPECT_EQ(result.status, 1) << program;
    const run_result help = run_windows(program, {"--help"}, dir.path());
    EXPECT_EQ(help.out, banner(windows_program_name(program))) << program;
    EXPECT_EQ(help.status, 0) << program;
    const run_result version = run_windows(program, {"--version"}, dir.path());
    EXPECT_EQ(version.out,
              fs::path(program).filename().string() + " " QUARMEL_VERSION "\n" + version_notice);
    EXPECT_EQ(version.status, 0) << program;
  }
}

// Text mode would turn LF into CR LF on the way out and stop reading at 0x1A.
TEST(Windows, SplitsAndJoinsBinaryDataByteForByte) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += "\r\n\x1a\n\r\r\n\x1a\x1a";
  data += random_bytes(255007 - data.size());
  for (const std::string& program : both_programs) {
    scratch_directory dir;
    write_file(dir / "data.bin", data);
    const run_result split = run_windows(program, {"-s", "data.bin", "100000b"}, dir.path());
    EXPECT_EQ(split.out,
              "Splitting data.bin into 3 pieces.\ndata.bin.001\t\t\t100000 bytes\n"
              "data.bin.002\t\t\t100000 bytes\ndata.bin.003\t\t\t55007 bytes\n")
        << program;
    EXPECT_EQ(split.err, "") << program;
    EXPECT_EQ(split.status, 0) << program;
    EXPECT_TRUE(same_tree(tree(dir.path()), {{"data.bin", data},
                                             {"data.bin.001", data.substr(0, 100000)},
                                             {"data.bin.002", data.substr(100000, 100000)},
                                             {"data.bin.003", data.substr(200000)}}))
        << program;

    fs::create_directory(dir / "joined");
    const run_result join = run_windows(program, {"-j", "../data.bin.001"}, dir / "joined");
    EXPECT_EQ(join.out, "Creating merged file `data.bin`.\nComplete size: 255007 in 3 files.\n" +
                            joining_lines(program, {"../data.bin.001", "../data.bin.002",
                                                    "../data.bin.003"}) +
                            "Done!\n")
        << program;
    EXPECT_EQ(join.err, "") << program;
    EXPECT_EQ(join.status, 0) << program;
    EXPECT_TRUE(same_tree(tree(dir / "joined"), {{"data.bin", data}})) << program;
  }
}

// The pieces are written under hidden names and named only once all are whole, from the
// last to the first: over an old set they replace it. A split refused at a later piece, as
// opening its name for writing would be (a read-only file, a directory), names nothing: the
// old set stays as it was, and no hidden name is left.
TEST(Windows, NamesThePiecesOnlyOnceAllAreWholeAndKeepsAnOldSetOtherwise) {
  const std::string data = random_bytes(250000);
  const std::map<std::string, std::string> old_set = {{"f.001", "an old first piece"},
                                                      {"f.002", "an old second piece"},
                                                      {"f.003", "an old third piece"}};
  const std::string lines =
      "Splitting f into 3 pieces.\nf.001\t\t\t100000 bytes\nf.002\t\t\t100000 bytes\n"
      "f.003\t\t\t50000 bytes\n";
  for (const std::string& program : both_programs) {
    SCOPED_TRACE(program);
    scratch_directory dir;
    write_file(dir / "f", data);
    for (const auto& [name, contents] : old_set) write_file(dir / name, contents);
    const run_result whole = run_windows(program, {"-s", "f", "100000b"}, dir.path());
    EXPECT_EQ(whole.out, lines);
    EXPECT_EQ(whole.err, "");
    EXPECT_EQ(whole.status, 0);
    EXPECT_TRUE(same_tree(tree(dir.path()), {{"f", data},
                                             {"f.001", data.substr(0, 100000)},
                                             {"f.002", data.substr(100000, 100000)},
                                             {"f.003", data.substr(200000)}}));

    for (const auto& [name, contents] : old_set) write_file(dir / name, contents);
    fs::permissions(dir / "f.002",
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    auto expected = old_set;
    expected["f"] = data;
    const run_result read_only = run_windows(program, {"-s", "f", "100000b"}, dir.path());
    EXPECT_EQ(read_only.out, "Splitting f into 3 pieces.\nf.001\t\t\t100000 bytes\n");
    EXPECT_EQ(read_only.err, "error opening output file: Permission denied\n");
    EXPECT_EQ(read_only.status, 1);
    EXPECT_TRUE(same_tree(tree(dir.path()), expected));
    fs::permissions(dir / "f.002", fs::perms::owner_write, fs::perm_options::add);

    fs::remove(dir / "f.003");
    fs::create_directory(dir / "f.003");
    expected["f.003"] = "<dir>";
    const run_result directory = run_windows(program, {"-s", "f", "100000b"}, dir.path());
    EXPECT_EQ(directory.out,
              "Splitting f into 3 pieces.\nf.001\t\t\t100000 bytes\n"
              "f.002\t\t\t100000 bytes\n");
    EXPECT_TRUE(directory.err.starts_with("error opening output file: ")) << directory.err;
    EXPECT_EQ(directory.status, 1);
    EXPECT_TRUE(same_tree(tree(dir.path()), expected));
  }
}

// A 32-bit size would see 5 GiB as 1 GiB: 205 pieces of 5M, not 1025, and a complete size
// of 1 GiB.
TEST(Windows, CountsSizesPastFourGiB) {
  scratch_directory dir;
  write_sparse(dir / "big", 5 * gib + 1, "", "");
  const run_result split = run_windows(quarmex, {"-s", "big", "5M"}, dir.path());
  EXPECT_EQ(split.out,
            "You will be ending up with over 1025 files, and I cannot handle more than 999... "
            "Perhaps you could choose a bigger output size?\n");
  EXPECT_EQ(split.err,
            "hint: the smallest size that makes at most 999 pieces is 5374084b (rounded up: "
            "5249k, 6M)\n");
  EXPECT_EQ(split.status, 1);
  fs::remove(dir / "big");

  write_sparse(dir / "x.001", 3 * gib, "", "");
  write_sparse(dir / "x.002", 2 * gib, "", "");
  write_file(dir / "x", "kept");
  const run_result join = run_windows(quarmex, {"-j", "x.001"}, dir.path());
  EXPECT_EQ(join.out,
            "Creating merged file `x`.\nComplete size: 5368709120 in 2 files.\n"
            "x already exists! Aborting...\n");
  EXPECT_EQ(join.err, "hint: use -J to replace x\n");
  EXPECT_EQ(join.status, 1);
  EXPECT_EQ(read_file(dir / "x"), "kept");
}

// The last bytes lie past 4 GiB of the input, where a 32-bit offset would wrap to its start.
TEST(Windows, CopiesDataFromPastFourGiB) {
  scratch_directory dir;
  write_sparse(dir / "big", 4 * gib + 8, "START", "END-MARK");
  const run_result split = run_windows(quarmex, {"-s", "big", "2050M"}, dir.path());
  EXPECT_EQ(split.out,
            "Splitting big into 2 pieces.\nbig.001\t\t\t2149580800 bytes\n"
            "big.002\t\t\t2145386504 bytes\n");
  EXPECT_EQ(split.err, "");
  EXPECT_EQ(split.status, 0);
  EXPECT_EQ(fs::file_size(dir / "big.001"), 2149580800U);
  EXPECT_EQ(fs::file_size(dir / "big.002"), 2145386504U);
  EXPECT_EQ(bytes_at(dir / "big.001", 0, 5), "START");
  EXPECT_EQ(bytes_at(dir / "big.002", 2145386496, 8), "END-MARK");
  EXPECT_EQ(bytes_at(dir / "big.002", 2145386488, 8), std::string(8, '\0'));
}

// Every file's inode number reads 0 there; writing the piece would empty the input. The
// piece left from an earlier run is another file, and is not taken for the input.
TEST(Windows, RefusesAPieceNameThatIsAHardLinkToTheInput) {
  const std::string data = random_bytes(1000);
  for (const std::string& program : both_programs) {
    scratch_directory dir;
    write_file(dir / "f", data);
    write_file(dir / "f.001", "an earlier piece");
    fs::create_hard_link(dir / "f", dir / "f.002");
    const run_result result = run_windows(program, {"-s", "f", "300b"}, dir.path());
    EXPECT_EQ(result.out, "f.002 is the input file itself! Aborting...\n") << program;
    EXPECT_EQ(result.err, "") << program;
    EXPECT_EQ(result.status, 1) << program;
    EXPECT_TRUE(
        same_tree(tree(dir.path()), {{"f", data}, {"f.001", "an earlier piece"}, {"f.002", data}}))
        << program;
  }
}

// Greek and Chinese letters are in no single ANSI code page.
TEST(Windows, TakesNamesOutsideTheAnsiCodePage) {
  const std::string name = "δοκιμή文件.bin";
  const std::string data = random_bytes(5000);
  for (const std::string& program : both_programs) {
    scratch_directory dir;
    write_file(dir / name, data);
    const run_result split = run_windows(program, {"-s", name, "2000b"}, dir.path());
    EXPECT_EQ(split.out,
              "Splitting δοκιμή文件.bin into 3 pieces.\nδοκιμή文件.bin.001\t\t\t2000 bytes\n"
              "δοκιμή文件.bin.002\t\t\t2000 bytes\nδοκιμή文件.bin.003\t\t\t1000 bytes\n")
        << program;
    EXPECT_EQ(split.status, 0) << program;
    fs::create_directory(dir / "joined");
    const run_result join = run_windows(program, {"-j", "../" + name + ".001"}, dir / "joined");
    EXPECT_EQ(join.out,
              "Creating merged file `δοκιμή文件.bin`.\nComplete size: 5000 in 3 files.\n" +
                  joining_lines(program, {"../δοκιμή文件.bin.001", "../δοκιμή文件.bin.002",
                                          "../δοκιμή文件.bin.003"}) +
                  "Done!\n")
        << program;
    EXPECT_EQ(join.status, 0) << program;
    EXPECT_TRUE(same_tree(tree(dir / "joined"), {{name, data}})) << program;
  }
}

// Both programs take "\" as a separator there, as the system does.
TEST(Windows, SplitsBaseNamesAtBothSeparators) {
  const std::string data = random_bytes(150);
  for (const std::string& program : both_programs) {
    scratch_directory dir;
    fs::create_directory(dir / "sub");
    write_file(dir / "sub" / "f", data);
    const run_result result = run_windows(program, {"-s", "sub\\f", "100b"}, dir.path());
    EXPECT_EQ(result.out, "Splitting f into 2 pieces.\nf.001\t\t\t100 bytes\nf.002\t\t\t50 bytes\n")
        << program;
    EXPECT_EQ(result.status, 0) << program;
    EXPECT_TRUE(same_tree(tree(dir.path()), {{"sub", "<dir>"},
                                             {"sub/f", data},
                                             {"f.001", data.substr(0, 100)},
                                             {"f.002", data.substr(100)}}))
        << program;
  }
}

// A directory on a file system other than the scratch directories', removed when the test
// ends; the test directory's own file system where the machine has no other (a tmpfs at
// /dev/shm).
class scratch_elsewhere {
 public:
  explicit scratch_elsewhere(const fs::path& beside) {
    std::string templ = "/dev/shm/quarmel-test-XXXXXX";
    struct stat here {};
    struct stat there {};
    if (::stat(beside.c_str(), &here) == 0 && ::stat("/dev/shm", &there) == 0 &&
        here.st_dev != there.st_dev && ::mkdtemp(templ.data()) != nullptr) {
      path_ = templ;
    } else {
      path_ = beside / "elsewhere";
      fs::create_directory(path_);
    }
  }
  ~scratch_elsewhere() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  scratch_elsewhere(const scratch_elsewhere&) = delete;
  scratch_elsewhere& operator=(const scratch_elsewhere&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// "D:name" names name in D:'s current directory, its root in a fresh process: a directory
// part too, so the pieces and the merged file are made in the current directory, and the
// join reads its pieces from D:. E: is on another file system, where a merged file made
// beside the pieces would be renamed across file systems.
TEST(Windows, TakesADriveBeforeANameAsADirectoryPart) {
  const std::string data = random_bytes(250);
  scratch_directory work;
  fs::create_directory(work / "cwd");
  fs::create_directory(work / "d");
  const scratch_elsewhere other(work.path());
  struct row {
    std::string letter;  // as the program is given it
    std::string device;  // as the prefix names it
    fs::path root;
  };
  const row rows[] = {{"D:", "d:", work / "d"}, {"E:", "e:", other.path()}};
  for (const auto& [letter, device, root] : rows) {
    const drive_mapping mapping(device, root);
    for (const std::string& program : both_programs) {
      SCOPED_TRACE(letter + " " + program);
      write_file(root / "f.bin", data);
      const run_result split = run_windows(program, {"-s", letter + "f.bin", "100b"}, work / "cwd");
      EXPECT_EQ(split.out,
                "Splitting f.bin into 3 pieces.\nf.bin.001\t\t\t100 bytes\n"
                "f.bin.002\t\t\t100 bytes\nf.bin.003\t\t\t50 bytes\n");
      EXPECT_EQ(split.err, "");
      EXPECT_EQ(split.status, 0);
      EXPECT_TRUE(same_tree(tree(work / "cwd"), {{"f.bin.001", data.substr(0, 100)},
                                                 {"f.bin.002", data.substr(100, 100)},
                                                 {"f.bin.003", data.substr(200)}}));
      EXPECT_TRUE(same_tree(tree(root), {{"f.bin", data}}));

      // The pieces move to the drive, the input goes: the join makes f.bin in the current
      // directory from the pieces on the drive.
      fs::remove(root / "f.bin");
      for (const char* piece : {"f.bin.001", "f.bin.002", "f.bin.003"}) {
        fs::copy_file(work / "cwd" / piece, root / piece);
        fs::remove(work / "cwd" / piece);
      }
      const run_result join = run_windows(program, {"-j", letter + "f.bin.001"}, work / "cwd");
      EXPECT_EQ(join.out, "Creating merged file `f.bin`.\nComplete size: 250 in 3 files.\n" +
                              joining_lines(program, {letter + "f.bin.001", letter + "f.bin.002",
                                                      letter + "f.bin.003"}) +
                              "Done!\n");
      EXPECT_EQ(join.err, "");
      EXPECT_EQ(join.status, 0);
      EXPECT_TRUE(same_tree(tree(work / "cwd"), {{"f.bin", data}}));
      EXPECT_TRUE(same_tree(tree(root), {{"f.bin.001", data.substr(0, 100)},
                                         {"f.bin.002", data.substr(100, 100)},
                                         {"f.bin.003", data.substr(200)}}));
      fs::remove_all(work / "cwd");
      fs::create_directory(work / "cwd");
      for (const auto& entry : fs::directory_iterator(root)) fs::remove(entry.path());
    }
  }
}

// Names whose whole path passes MAX_PATH (260 characters): the input, the pieces and the
// directory read by the scan, each named below the current directory.
TEST(Windows, TakesNamesPastMaxPath) {
  std::string deep;
  for (const char part : std::string("abcdef")) deep += std::string(60, part) + "/";
  const std::string data = random_bytes(250);
  for (const std::string& program : both_programs) {
    SCOPED_TRACE(program);
    scratch_directory dir;
    fs::create_directories(dir / deep);
    write_file(dir / deep / "f.bin", data);
    const run_result split = run_windows(program, {"-s", deep + "f.bin", "100b"}, dir.path());
    EXPECT_EQ(split.out,
              "Splitting f.bin into 3 pieces.\nf.bin.001\t\t\t100 bytes\n"
              "f.bin.002\t\t\t100 bytes\nf.bin.003\t\t\t50 bytes\n");
    EXPECT_EQ(split.err, "");
    EXPECT_EQ(split.status, 0);
    for (const char* piece : {"f.bin.001", "f.bin.002", "f.bin.003"}) {
      fs::rename(dir / piece, dir / deep / piece);
    }
    fs::remove(dir / deep / "f.bin");
    const run_result join = run_windows(program, {"-j", deep + "f.bin.001"}, dir.path());
    const std::string shown = "aaaaaaaaaa...fffffff/f.bin.00";
    EXPECT_EQ(join.out, "Creating merged file `f.bin`.\nComplete size: 250 in 3 files.\n" +
                            joining_lines(program, {shown + "1", shown + "2", shown + "3"}) +
                            "Done!\n");
    EXPECT_EQ(join.err, "");
    EXPECT_EQ(join.status, 0);
    EXPECT_EQ(read_file(dir / "f.bin"), data);
    EXPECT_EQ(read_file(dir / deep / "f.bin.003"), data.substr(200));
  }
}

// Names are looked up without regard to case, so the scan finds pieces however their
// names are written, wherever the pieces' directory is named from, and a gap still ends it.
TEST(Windows, FindsPiecesWhoseNamesDifferInCase) {
  // "Z:" is the drive of the test's directory, and a name after it alone is relative to it.
  const std::string first_pieces[] = {"data.001", "SUB\\data.001", "sub/data.001", "Z:data.001"};
  const std::string first = random_bytes(700, 1);
  const std::string second = random_bytes(300, 2);
  for (const std::string& first_piece : first_pieces) {
    for (const bool gap : {false, true}) {
      SCOPED_TRACE(first_piece + (gap ? ", a gap" : ""));
      scratch_directory dir;
      const bool in_sub =
          first_piece.find('/') != std::string::npos || first_piece.find('\\') != std::string::npos;
      const fs::path pieces = in_sub ? dir / "sub" : dir.path();
      fs::create_directories(pieces);
      write_file(pieces / "DATA.001", first);
      write_file(pieces / "Data.002", second);
      if (gap) write_file(pieces / "data.900", "far");
      auto expected = tree(dir.path());
      const std::string stem = first_piece.substr(0, first_piece.size() - 4);
      const run_result result = run_windows(quarmex, {"-j", first_piece}, dir.path());
      if (gap) {
        EXPECT_EQ(result.out, "Missing file `" + stem + ".003' !\n");
      } else {
        EXPECT_EQ(
            result.out,
            "Creating merged file `data`.\nComplete size: 1000 in 2 files.\nProcessing file `" +
                stem + ".001'...\nProcessing file `" + stem + ".002'...\nDone!\n");
        expected["data"] = first + second;
      }
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, gap ? 1 : 0);
      EXPECT_TRUE(same_tree(tree(dir.path()), expected));
    }
  }
}

// A file replaced with -J keeps its attributes: a read-only one (which wine shows as a file
// with no write permission) stays read-only, and neither call refuses it.
TEST(Windows, JoinsBesideAnExistingFileOnlyWhenAskedToReplaceIt) {
  struct row {
    std::string option;
    std::string after_summary;
    std::string err;
    int status;
    std::string merged;
  };
  const std::string first = random_bytes(700, 1);
  const std::string second = random_bytes(300, 2);
  const row rows[] = {
      {"-j", "x already exists! Aborting...\n", "hint: use -J to replace x\n", 1, "the old x"},
      {"-J", "Processing file `pieces/x.001'...\nProcessing file `pieces/x.002'...\nDone!\n", "", 0,
       first + second},
  };
  for (const row& r : rows) {
    for (const bool read_only : {false, true}) {
      SCOPED_TRACE(r.option + (read_only ? " over a read-only file" : ""));
      scratch_directory dir;
      fs::create_directory(dir / "pieces");
      write_file(dir / "pieces" / "x.001", first);
      write_file(dir / "pieces" / "x.002", second);
      write_file(dir / "x", "the old x");
      if (read_only)
        fs::permissions(dir / "x",
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
      const run_result result = run_windows(quarmex, {r.option, "pieces/x.001"}, dir.path());
      EXPECT_EQ(result.out,
                "Creating merged file `x`.\nComplete size: 1000 in 2 files.\n" + r.after_summary);
      EXPECT_EQ(result.err, r.err);
      EXPECT_EQ(result.status, r.status);
      EXPECT_TRUE(same_tree(tree(dir.path()), {{"pieces", "<dir>"},
                                               {"pieces/x.001", first},
                                               {"pieces/x.002", second},
                                               {"x", r.merged}}));
      const fs::perms writable = fs::status(dir / "x").permissions() & fs::perms::owner_write;
      EXPECT_EQ(writable == fs::perms::none, read_only);
    }
  }
}

// A link under the name that -J or a split replaces is replaced itself: the file it leads
// to, in another directory, stays as it was. Wine 8 shows a POSIX symbolic link to a
// program as the file it leads to (its attributes, no reparse point), so nothing there can
// tell it from a file.
TEST(Windows, ReplacesALinkItselfAndKeepsTheFileItLeadsTo) {
  const std::optional<fs::path> wine = find_program("wine");
  const std::string version = wine ? run(wine->string(), {"--version"}).out : "";
  if (version.starts_with("wine-8.") || version.starts_with("wine-7.")) {
    GTEST_SKIP() << version.substr(0, version.find('\n'))
                 << " shows a symbolic link as the file it leads to, not as a reparse point";
  }
  struct row {
    const char* what;
    std::vector<std::string> arguments;
    const char* link;  // the entry that is a link before the run
    std::string out;
  };
  const std::string first = random_bytes(700, 1);
  const std::string second = random_bytes(300, 2);
  const row rows[] = {
      {"-J over a link",
       {"-J", "x.001"},
       "x",
       "Creating merged file `x`.\nComplete size: 1000 in 2 files.\nProcessing file "
       "`x.001'...\nProcessing file `x.002'...\nDone!\n"},
      {"a split over an old piece that is a link",
       {"-s", "x", "700b"},
       "x.002",
       "Splitting x into 2 pieces.\nx.001\t\t\t700 bytes\nx.002\t\t\t300 bytes\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scratch_directory dir;
    fs::create_directory(dir / "elsewhere");
    write_file(dir / "elsewhere" / "target", "the file the link leads to");
    write_file(dir / "x.001", first);
    write_file(dir / "x.002", second);
    if (r.arguments[0] == "-s") write_file(dir / "x", first + second);
    fs::remove(dir / r.link);
    fs::create_symlink("elsewhere/target", dir / r.link);
    const run_result result = run_windows(quarmex, r.arguments, dir.path());
    EXPECT_EQ(result.out, r.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(same_tree(tree(dir.path()), {{"elsewhere", "<dir>"},
                                             {"elsewhere/target", "the file the link leads to"},
                                             {"x", first + second},
                                             {"x.001", first},
                                             {"x.002", second}}));
  }
}

// `name` in the test's directory as wine's view of the POSIX names reaches it, where a
// name that leads to a device or is shortened in a Windows directory stays as it is.
std::string unix_name(const fs::path& directory, const std::string& name) {
  std::string path = "\\\\?\\unix" + (directory / name).string();
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// A merged name that Windows refuses, or that it takes for a device or for another file,
// is refused before the copy with the naming's own message; an unrelated x stays.
TEST(Windows, RefusesAMergedNameTheSystemRefusesBeforeTheCopy) {
  const char* stems[] = {"ab:c", "nul", "con.txt", "Aux", "lpt3.tar.gz", "COM\xc2\xb9", "x.", "x "};
  for (const char* stem : stems) {
    for (const char* option : {"-j", "-J"}) {
      SCOPED_TRACE(std::string(option) + " " + stem);
      scratch_directory dir;
      write_file(dir / (std::string(stem) + ".001"), "abc");
      write_file(dir / (std::string(stem) + ".002"), "def");
      write_file(dir / "x", "an unrelated x");
      const auto before = tree(dir.path());
      const run_result result = run_windows(
          quarmex, {option, unix_name(dir.path(), std::string(stem) + ".001")}, dir.path());
      EXPECT_EQ(result.out, "Creating merged file `" + std::string(stem) +
                                "`.\nComplete size: 6 in 2 files.\nCould not open \"" + stem +
                                "\" ");
      EXPECT_EQ(result.err, windows_error_text("ENOENT") + "\n");
      EXPECT_EQ(result.status, 1);
      EXPECT_TRUE(same_tree(tree(dir.path()), before));
    }
  }
}

// A split writes its pieces under hidden temporary names and names them only once all are
// whole: one stopped by a piece it cannot make stops where one opened in turn would, names
// nothing and leaves no hidden name, an earlier set byte for byte; one that goes through
// replaces the earlier set, and what lies beyond it is told of.
TEST(Windows, NamesThePiecesOfASplitOnlyOnceAllAreWhole) {
  struct row {
    const char* what;
    void (*set_up)(const fs::path& dir);  // after an earlier set f.001 to f.004
    std::string lines;                    // after the announcing line
    std::string err;
    int status;
  };
  const std::string first = "f.001\t\t\t100 bytes\n";
  const std::string second = "f.002\t\t\t100 bytes\n";
  const std::string third = "f.003\t\t\t50 bytes\n";
  const row rows[] = {
      {"a directory under the third piece's name",
       [](const fs::path& dir) {
         fs::remove(dir / "f.003");
         fs::create_directory(dir / "f.003");
       },
       first + second, "error opening output file: " + windows_error_text("EISDIR") + "\n", 1},
      // Wine shows a file with no write permission as read-only.
      {"a read-only third piece",
       [](const fs::path& dir) {
         fs::permissions(dir / "f.003",
                         fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                         fs::perm_options::remove);
       },
       first + second, "error opening output file: " + windows_error_text("EACCES") + "\n", 1},
      {"nothing in the way", [](const fs::path&) {}, first + second + third,
       "note: removed f.004, left from an earlier split\n", 0},
  };
  const std::string data = random_bytes(250);
  for (const std::string& program : both_programs) {
    for (const row& r : rows) {
      SCOPED_TRACE(program + ", " + r.what);
      scratch_directory dir;
      for (const char* piece : {"f.001", "f.002", "f.003", "f.004"}) {
        write_file(dir / piece, std::string("an earlier split's ") + piece);
      }
      r.set_up(dir.path());
      auto expected = tree(dir.path());
      write_file(dir / "f", data);
      expected["f"] = data;
      if (r.status == 0) {
        expected["f.001"] = data.substr(0, 100);
        expected["f.002"] = data.substr(100, 100);
        expected["f.003"] = data.substr(200);
        expected.erase("f.004");
      }
      const run_result result = run_windows(program, {"-s", "f", "100b"}, dir.path());
      EXPECT_EQ(result.out, "Splitting f into 3 pieces.\n" + r.lines);
      EXPECT_EQ(result.err, r.err);
      EXPECT_EQ(result.status, r.status);
      EXPECT_TRUE(same_tree(tree(dir.path()), expected));
    }
  }
}

// A piece named after a device would have its bytes written into the device: the split
// stops before its first piece, as where a piece cannot be opened, with nothing written.
TEST(Windows, RefusesPieceNamesThatLeadToADevice) {
  const char* stems[] = {"con.txt", "nul.bin", "aux.tar.gz", "PRN", "lpt1", "Com\xc2\xb2.x"};
  for (const char* stem : stems) {
    SCOPED_TRACE(stem);
    scratch_directory dir;
    fs::create_directory(dir / "src");
    write_file(dir / "src" / stem, "PIECE-ONE.PIECE-TWO.PIECE-333");
    const auto before = tree(dir.path());
    const run_result result =
        run_windows(quarmex, {"-s", unix_name(dir / "src", stem), "10b"}, dir.path());
    EXPECT_EQ(result.out, "Splitting " + std::string(stem) + " into 3 pieces.\n");
    EXPECT_EQ(result.err, "error opening output file: " + windows_error_text("ENOENT") + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(same_tree(tree(dir.path()), before));
  }
}

TEST(Windows, ReportsFailedCallsWithTheSystemsOwnTexts) {
  for (const std::string& program : both_programs) {
    scratch_directory dir;
    const run_result result = run_windows(program, {"-s", "absent", "1M"}, dir.path());
    EXPECT_EQ(result.out, "") << program;
    EXPECT_EQ(result.err, "error opening input file: " + windows_error_text("ENOENT") + "\n")
        << program;
    EXPECT_EQ(result.status, 1) << program;
    EXPECT_TRUE(tree(dir.path()).empty()) << program;
  }
}

// A console, a printer or a pipe shows what it holds only as it is read, so no pieces of a
// size can be planned from it: NUL is refused for that, not as an empty file.
TEST(Windows, RefusesAnInputWhoseSizeCannotBeKnown) {
  for (const std::string& program : both_programs) {
    scratch_directory dir;
    const run_result result = run_windows(program, {"-s", "NUL", "1M"}, dir.path());
    EXPECT_EQ(result.out, "The size of NUL cannot be known: only a file or a disk can be split.\n")
        << program;
    EXPECT_EQ(result.err, "") << program;
    EXPECT_EQ(result.status, 1) << program;
    EXPECT_TRUE(tree(dir.path()).empty()) << program;
  }
}

// A closed standard stream is opened on NUL first, as POSIX systems open /dev/null: wine
// hands the program the directory it was started in for the first closed one, which no
// message can be written to. (Wine gives a second or third closed stream its own
// connections, so one is closed at a time.)
TEST(Windows, AClosedStandardStreamTakesNoMessageAndFailsNothing) {
  struct row {
    const char* redirection;
    std::string program;
    std::vector<std::string> arguments;
    std::string out;
    std::vector<std::string> results;  // the files the run makes in "work"
  };
  const std::string split_lines =
      "Splitting f into 3 pieces.\nf.001\t\t\t102400 bytes\nf.002\t\t\t102400 bytes\n"
      "f.003\t\t\t95200 bytes\n";
  const row rows[] = {
      {">&-", quarmex, {"-j", "../f.001"}, "", {"f"}},
      {">&-", quarmel, {"-s", "../f", "100K"}, "", {"f.001", "f.002", "f.003"}},
      {"<&-", quarmex, {"-s", "../f", "100K"}, split_lines, {"f.001", "f.002", "f.003"}},
      {"2>&-",
       quarmel,
       {"-j", "../f.001"},
       "Creating merged file `f`.\nComplete size: 300000 in 3 files.\n\nDone!\n",
       {"f"}},
  };
  const std::string data = random_bytes(300000);
  for (const row& r : rows) {
    SCOPED_TRACE(r.program + " " + r.arguments[0] + " " + r.redirection);
    scratch_directory dir;
    const auto expected = write_f_and_its_pieces(dir.path(), data, r.results);
    std::vector<std::string> arguments = {"-c", std::string("exec \"$0\" \"$@\" ") + r.redirection,
                                          r.program};
    arguments.insert(arguments.end(), r.arguments.begin(), r.arguments.end());
    const run_result result = run_windows("/bin/sh", arguments, dir / "work");
    EXPECT_EQ(result.out, r.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(same_tree(tree(dir.path()), expected));
  }
}

// Standard output that cannot be written is reported with the reason of its first failed
// write, not with what a later call left in errno, and the operation itself goes through.
TEST(Windows, ReportsWhyStandardOutputCouldNotBeWritten) {
  struct row {
    const char* what;
    const char* redirection;
    const char* error;
  };
  const row rows[] = {
      {"a full device", ">/dev/full", "ENOSPC"},
      // A FIFO whose only reader is gone. The C library tells the system's
      // ERROR_PIPE_NOT_CONNECTED as EINVAL.
      {"a pipe with no reader", "mkfifo p && exec 3<>p 4>p 3<&- && rm p && exec >&4 4>&-",
       "EINVAL"},
  };
  const std::pair<std::vector<std::string>, std::vector<std::string>> runs[] = {
      {{"-s", "../f", "100K"}, {"f.001", "f.002", "f.003"}},
      {{"-j", "../f.001"}, {"f"}},
  };
  const std::string data = random_bytes(300000);
  for (const row& r : rows) {
    for (const auto& [arguments, results] : runs) {
      SCOPED_TRACE(std::string(r.what) + " " + arguments[0]);
      scratch_directory dir;
      const auto expected = write_f_and_its_pieces(dir.path(), data, results);
      std::vector<std::string> shell = {"-c",
                                        std::string(r.redirection[0] == '>' ? "exec " : "") +
                                            r.redirection + "; exec \"$0\" \"$@\"",
                                        quarmex};
      shell.insert(shell.end(), arguments.begin(), arguments.end());
      const run_result result = run_windows("/bin/sh", shell, dir / "work");
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "error writing standard output: " + windows_error_text(r.error) + "\n");
      EXPECT_EQ(result.status, 1);
      EXPECT_TRUE(same_tree(tree(dir.path()), expected));
    }
  }
}

// What wine hands a POSIX parent of a Windows program that ended with STATUS_CONTROL_C_EXIT,
// as a console program interrupted by Ctrl-C ends: the status's low byte.
constexpr int interrupted_status = 0xC000013A & 0xff;

// Wine hands SIGINT to the program as the console's Ctrl-C.
TEST(Windows, RemovesTheJoinsTemporaryFileOnCtrlC) {
  scratch_directory dir;
  write_sparse(dir / "x.001", 2 * gib, "", "");
  write_file(dir / "x.002", "the end");
  const pid_t join = start(quarmex, {"-j", "x.001"}, {.directory = dir.path()}, dir / "output");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool writing = false;
  while (!writing && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      writing = writing || (entry.path().filename().string().starts_with(".quarmel-join-") &&
                            entry.file_size() > 0);
    }
  }
  EXPECT_TRUE(writing) << "the join did not start writing";
  ::kill(join, SIGINT);
  EXPECT_EQ(wait_for(join), interrupted_status);
  EXPECT_EQ(read_file(dir / "output"),
            "Creating merged file `x`.\nComplete size: 2147483655 in 2 files.\n"
            "Processing file `x.001'...\n");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"output", "x.001", "x.002"}));
}

// A split interrupted while it writes names no piece and leaves no hidden name: the
// console's Ctrl-C removes the temporaries, and the status says the run was interrupted.
TEST(Windows, RemovesTheSplitsTemporaryFilesOnCtrlC) {
  scratch_directory dir;
  write_sparse(dir / "big", 2 * gib, "", "");
  const pid_t split =
      start(quarmex, {"-s", "big", "1024M"}, {.directory = dir.path()}, dir / "output");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool writing = false;
  while (!writing && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      writing = writing || (entry.path().filename().string().starts_with(".quarmel-piece-") &&
                            entry.file_size() > 0);
    }
  }
  EXPECT_TRUE(writing) << "the split did not start writing";
  ::kill(split, SIGINT);
  EXPECT_EQ(wait_for(split), interrupted_status);
  EXPECT_EQ(read_file(dir / "output"),
            "Splitting big into 2 pieces.\nbig.001\t\t\t1073741824 bytes\n");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"big", "output"}));
}

// Wine counts the console's rows from where it started, so the join starts the pane.
TEST(Windows, DrawsTheProgressLineOnTheConsole) {
  const std::optional<fs::path> tmux = find_program("tmux");
  if (!tmux) GTEST_SKIP() << "tmux is not on the PATH, so there is no terminal to test on";
  scratch_directory dir;
  std::string joined;
  const std::pair<const char*, std::size_t> pieces[] = {
      {"data.bin.001", 1048576}, {"data.bin.002", 1048576}, {"data.bin.003", 500000}};
  for (std::uint32_t seed = 1; const auto& [name, size] : pieces) {
    const std::string piece = random_bytes(size, seed++);
    write_file(dir / name, piece);
    joined += piece;
  }
  terminal_run result = run_on_terminal(*tmux, dir.path(), quarmel + " -j data.bin.001", 80, 10);
  while (!result.screen.empty() && result.screen.back().empty()) result.screen.pop_back();
  EXPECT_EQ(result.screen,
            (std::vector<std::string>{"Creating merged file `data.bin`.",
                                      "Complete size: 2597152 in 3 files.",
                                      "Processing file `data.bin.003'... 100% 100%", "Done!"}));
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(same_bytes(read_file(dir / "data.bin"), joined));
}

// The console shows UTF-8 names as the characters they are: the messages through the
// console's output code page, which the programs set to UTF-8 while they run, and the
// progress line through the wide console calls.
TEST(Windows, ShowsNamesOnTheConsoleAsTheirCharacters) {
  const std::optional<fs::path> tmux = find_program("tmux");
  if (!tmux) GTEST_SKIP() << "tmux is not on the PATH, so there is no terminal to test on";
  const std::string stem = "δοκιμή文件.bin";
  const std::string first = random_bytes(700, 1);
  const std::string second = random_bytes(300, 2);
  const std::pair<std::string, std::vector<std::string>> rows[] = {
      {quarmel,
       {"Creating merged file `δοκιμή文件.bin`.", "Complete size: 1000 in 2 files.",
        "Processing file `δοκιμή文件.bin.002'... 100% 100%", "Done!"}},
      {quarmex,
       {"Creating merged file `δοκιμή文件.bin`.", "Complete size: 1000 in 2 files.",
        "Processing file `δοκιμή文件.bin.001'...", "Processing file `δοκιμή文件.bin.002'...",
        "Done!"}},
  };
  for (const auto& [program, screen] : rows) {
    SCOPED_TRACE(program);
    scratch_directory dir;
    write_file(dir / (stem + ".001"), first);
    write_file(dir / (stem + ".002"), second);
    terminal_run result =
        run_on_terminal(*tmux, dir.path(), program + " -j '" + stem + ".001'", 80, 10);
    EXPECT_EQ(written_rows(result.screen), screen);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / stem), first + second));
  }
}

// The console is the shell's too: the code page a program set goes back when it ends,
// whether it ends by itself or by a Ctrl-C, which ends it with STATUS_CONTROL_C_EXIT.
// The helper prints the console's code page before and after the program, on the same
// console, and the program's exit code.
TEST(Windows, GivesTheConsoleItsCodePageBack) {
  const std::optional<fs::path> tmux = find_program("tmux");
  if (!tmux) GTEST_SKIP() << "tmux is not on the PATH, so there is no terminal to test on";
  struct row {
    const char* what;
    std::int64_t first_size;
    std::vector<typing> typed;
    std::vector<std::string> between;  // what the screen shows between the two code pages
  };
  const row rows[] = {
      {"a join to its end",
       700,
       {},
       {"Creating merged file `x`.", "Complete size: 707 in 2 files.", "Processing file `x.001'...",
        "Processing file `x.002'...", "Done!", "exit code 0"}},
      {"a join ended by Ctrl-C",
       2 * static_cast<std::int64_t>(gib),
       {typing{"Processing file `x.001'", "\x03"}},
       {"Creating merged file `x`.", "Complete size: 2147483655 in 2 files.",
        "Processing file `x.001'...", "exit code 0xc000013a"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scratch_directory dir;
    write_sparse(dir / "x.001", static_cast<std::uintmax_t>(r.first_size), "", "");
    write_file(dir / "x.002", "the end");
    // The typed Ctrl-C reaches every process on the terminal as SIGINT, which wine hands to
    // each Windows program as the console's Ctrl-C; the pane's shell takes it and goes on.
    const std::string command = "trap : INT; " + std::string(CODE_PAGE) + " '" +
                                windows_program_name(quarmex) + "' -j x.001";
    const terminal_run result = run_on_terminal(*tmux, dir.path(), command, 80, 12, r.typed);
    std::vector<std::string> screen = written_rows(result.screen);
    ASSERT_GE(screen.size(), 2U);
    EXPECT_NE(screen.front(), "code page 65001") << "the console was in UTF-8 before";
    // The terminal echoes a typed Ctrl-C where the cursor is.
    for (std::string& row : screen) {
      if (!r.typed.empty() && row.starts_with("^C")) row.erase(0, 2);
    }
    EXPECT_EQ(screen.back(), screen.front());
    EXPECT_EQ(std::vector<std::string>(screen.begin() + 1, screen.end() - 1), r.between);
    EXPECT_EQ(result.status, 0);
    // The pieces stay, and the merged file where the join ended by itself; its temporary
    // file never does.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      names.insert(entry.path().filename().string());
    }
    const std::set<std::string> expected = !r.typed.empty()
                                               ? std::set<std::string>{"x.001", "x.002"}
                                               : std::set<std::string>{"x", "x.001", "x.002"};
    EXPECT_EQ(names, expected);
  }
}

}  // namespace
